"""Whether this pytest run is sanitized: the module under test was built with AddressSanitizer and the
interpreter started with the sanitizer's runtime preloaded (scripts/test.sh). Read once, when conftest first
imports it, before conftest drops the preload from the environment of the programs that the tests start."""

import os

_preload = os.environ.get("LD_PRELOAD", "")

# The preload of a sanitized run (None otherwise), for the interpreters that a test starts.
PRELOAD = _preload if "libasan" in _preload else None
# True when the module runs under AddressSanitizer (an unoptimised build, several times slower).
SANITIZED = PRELOAD is not None
