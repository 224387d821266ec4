// Seams of the HTTPS client for tests; the tool itself never calls them.
// (The table of libcurl calls that a test may fill with failing stand-ins,
// internal::Libcurl(), is the client's own, in http_url.h.)
#pragma once

namespace vantrel::actions {

// Gives later requests of the shared setup a new, empty pool: no pooled
// connection and no stored TLS session of an earlier test is used again.
void EmptySharedPoolForTesting();

}  // namespace vantrel::actions
