// Precompiled for every translation unit of the engine, the module and the tests (see
// cmake/precompiled_headers.cmake): the standard, Boost and oneTBB headers that most sources include
// directly or through util/types.hpp, util/request_services.hpp and util/pool.hpp. Only third-party headers belong here: they
// change with the toolchain, not with the project, so the compiled header stays valid across revisions.
// Sources still include what they use; this list only saves parsing the same headers again in every file.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
