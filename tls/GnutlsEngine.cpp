#include "tls/GnutlsEngine.h"

#include "tls/LocalAuthority.h"
#include "tls/TlsSessionFilter.h"

namespace lw {
namespace {

class CGnutlsEngine : public CTlsEngine
{
public:
    CLocalAuthority* LoadAuthority(const std::string& folder, bool create, std::string* error) const override
    {
        return (create ? CLocalAuthority::LoadOrCreate(folder, error) : CLocalAuthority::Load(folder, error))
            .release();
    }
    void DeleteAuthority(CLocalAuthority* authority) const override { delete authority; }
    std::unique_ptr<CStreamFilter> MakeServerFilter(CLocalAuthority& authority, std::string host,
                                                    int fd) const override
    {
        return std::make_unique<CTlsSessionFilter>(authority, std::move(host), fd);
    }
};

} // namespace

const CTlsEngine& GnutlsEngine()
{
    static const CGnutlsEngine engine;
    return engine;
}

} // namespace lw
