// What a change of the settings asks of the running parts: one value, computed by comparing the
// settings before and after (a reload), or raised by the options sheet as it takes its pages.
#pragma once

namespace lw {

struct CGatewaySettings;

struct CSettingsChange
{
    bool cache = false;   // another cache file: the database is reopened, the mail session follows
    bool port = false;    // the listener starts again on the new port
    bool listen = false;  // where or for whom to listen: the listener starts again
    bool network = false; // network settings were written to the store: they are read again
    bool unsaved = false; // the document's settings differ from the store: written at close

    // Port, cache, and where and for whom to listen; the mail account and the texts as stored
    // ask nothing of the running parts.
    static CSettingsChange Between(const CGatewaySettings& before, const CGatewaySettings& after);

    bool RestartsListener() const { return port || listen; }
    bool operator==(const CSettingsChange& other) const = default;
};

} // namespace lw
