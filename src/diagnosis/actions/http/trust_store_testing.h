// Test-only reads of the process's certificate store (trust_store.h). The
// product never calls these; they let a test see how often the trusted
// certificates were read and what the store holds.
#pragma once

#include <curl/curl.h>

namespace vantrel::actions {

// How many times this process has read trusted certificates into a store.
int TrustStoreLoadsForTesting();

// How many certificates the store built last holds in memory (those of a
// hashed directory count once looked up); 0 before the first.
int TrustStoreCertificatesForTesting();

// Puts a stand-in in the place of the curl_easy_init call with which the
// store asks libcurl for its built-in certificate paths.
void SetTrustStoreEasyInitForTesting(CURL* (*easy_init)());

}  // namespace vantrel::actions
