#pragma once

namespace brimble {

class HttpClient;

// The HTTP client of the push service and the update check. It lives as long as the
// application object: a network manager must outlive every request still awaited,
// including token saves that nobody waits for.
HttpClient &noticesHttpClient();

} // namespace brimble
