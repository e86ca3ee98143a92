/*
 * Defines the request's constructor and destructor out of line, both with default behaviour.
 */
#include "platform/request.h"

#include "platform/observation.h"

namespace platform {

ForegroundInstanceMaskRequest::ForegroundInstanceMaskRequest() = default;
ForegroundInstanceMaskRequest::~ForegroundInstanceMaskRequest() = default;

}  // namespace platform
