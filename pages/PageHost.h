// What the local pages need from the document: the cache database and the mail session.
#pragma once

namespace lw {

class CCacheDatabase;

class CPageHost
{
public:
    virtual ~CPageHost() = default;
    // The document's cache database connection; it may be closed (operations then throw).
    virtual CCacheDatabase& CacheDatabase() = 0;
    // Lets the mail session store the replies waiting in the inbox; does nothing without one.
    virtual void RetrieveMail() {}
};

} // namespace lw
