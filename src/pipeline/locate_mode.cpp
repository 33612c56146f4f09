#include "pipeline/locate_mode.hpp"

namespace quarvel {

PipelineResult<std::string> build_locate_document(const LocateRequest& request) {
    (void)request;
    return PipelineError::from_engine(Error("locate is not available in this build"));
}

}  // namespace quarvel
