// Thread-sanitizer builds only. glibc answers asynchronous name lookups (getaddrinfo_a) on helper
// threads it starts behind the sanitizer's back, and the sanitizer's allocator crashes in them.
// The mail library resolves server names that way; in this build they are answered at once, in
// the calling thread. The tests name their servers by address, so nothing waits on the network.
#include <netdb.h>

extern "C" {

int getaddrinfo_a(int /*mode*/, gaicb* list[], int count, sigevent* /*notification*/)
{
    for (int i = 0; i < count; ++i) {
        gaicb* request = list[i];
        if (request != nullptr)
            request->__return =
                getaddrinfo(request->ar_name, request->ar_service, request->ar_request, &request->ar_result);
    }
    return 0;
}

int gai_suspend(const gaicb* const /*list*/[], int /*count*/, const timespec* /*timeout*/)
{
    return 0;
}

int gai_error(gaicb* request)
{
    return request->__return;
}

int gai_cancel(gaicb* /*request*/)
{
    return EAI_ALLDONE;
}
}
