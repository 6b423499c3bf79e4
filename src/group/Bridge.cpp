/*
 * Copies the definition unchecked, so a second call replaces the first.
 */
#include "group/Bridge.h"

bool Bridge::configure(const ConfigurationObjects::Bridge& configuration, std::int32_t& code) {
    configuration_ = configuration;
    code = 0;
    return true;
}
