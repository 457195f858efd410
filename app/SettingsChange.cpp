/*
 * Compares two settings values field by field. This never sets network or unsaved, which stay
 * false.
 */
#include "app/SettingsChange.h"

#include "app/GatewaySettings.h"

namespace lw {

CSettingsChange CSettingsChange::Between(const CGatewaySettings& before, const CGatewaySettings& after)
{
    CSettingsChange change;
    change.cache = after.cachePath != before.cachePath;
    change.port = after.port != before.port;
    // The listen flag covers both the addresses and the allowed networks.
    change.listen = after.listen != before.listen || after.allowFrom != before.allowFrom;
    return change;
}

} // namespace lw
