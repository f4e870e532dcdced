// The TLS library under libcurl, where the two systems differ. OpenSSL
// (POSIX) reads a record's header and then its body, two system calls for
// every 16 KiB of a download; told to read ahead, it takes in whatever the
// socket holds, but libcurl's check for more data (SSL_pending) does not see
// records read ahead and not yet decrypted. So the transfer loop looks at
// the TLS connection itself (TlsLook) and hands those records over. Schannel
// (Windows) reads ahead on its own and libcurl sees its buffer: nothing to
// do there.
#pragma once

#include <curl/curl.h>

#include <cstdint>

namespace velmor::http {

// Sets the options of c that make its TLS connections read ahead.
void SetTlsReadAhead(CURL* c);

// How far the TLS connection of c has got.
struct TlsReading {
    // It holds bytes read from the network that libcurl has not been given:
    // whole records, or only the start of one.
    bool holds = false;
    // Grows with every record that a connection of this thread starts to
    // take from what it read; unchanged after a call that found only part of
    // a record, whose rest must come through the socket.
    std::uint64_t records = 0;
};
TlsReading TlsLook(CURL* c);

}  // namespace velmor::http
