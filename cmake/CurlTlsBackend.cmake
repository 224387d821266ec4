# The trust store (src/diagnosis/actions/http/trust_store.cpp) hands every TLS
# context that libcurl makes to OpenSSL, through CURLOPT_SSL_CTX_FUNCTION.
# Another TLS backend refuses that option (GnuTLS, and every registry would
# read as untrusted) or hands out a context of its own type. The libcurl that
# the build links is asked which backend it uses.
function(vantrel_require_openssl_libcurl)
  if(DEFINED VANTREL_CURL_TLS_BACKEND_OK AND VANTREL_CURL_TLS_BACKEND_OK STREQUAL "${CURL_LIBRARIES}")
    return()
  endif()
  if(CMAKE_CROSSCOMPILING)
    message(WARNING "Cross-compiling: libcurl's TLS backend is not checked; it must be OpenSSL.")
    return()
  endif()
  set(_src ${CMAKE_BINARY_DIR}/CMakeFiles/vantrel_curl_tls_backend.cpp)
  file(WRITE ${_src} [=[
#include <curl/curl.h>
#include <cstdio>
int main() {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  std::printf("%s", v != nullptr && v->ssl_version != nullptr ? v->ssl_version : "");
  return 0;
}
]=])
  try_run(_run_rc _compiled ${CMAKE_BINARY_DIR}/CMakeFiles/vantrel_curl_tls_backend ${_src}
          LINK_LIBRARIES CURL::libcurl
          COMPILE_OUTPUT_VARIABLE _compile_out
          RUN_OUTPUT_VARIABLE _backend)
  if(NOT _compiled)
    message(FATAL_ERROR "Could not build a program against libcurl (${CURL_LIBRARIES}):\n${_compile_out}")
  endif()
  if(NOT _run_rc EQUAL 0)
    message(FATAL_ERROR "A program linked against libcurl (${CURL_LIBRARIES}) did not run: ${_run_rc}")
  endif()
  # A build with several backends lists the ones not in use in parentheses.
  if(NOT _backend MATCHES "(^| )(OpenSSL|quictls)/")
    if(_backend STREQUAL "")
      set(_backend "none")
    endif()
    message(FATAL_ERROR
      "libcurl (${CURL_LIBRARIES}) uses the TLS backend \"${_backend}\". vantrel hands libcurl's TLS "
      "contexts to OpenSSL and needs a libcurl built with OpenSSL (on Debian and Ubuntu: "
      "libcurl4-openssl-dev, not libcurl4-gnutls-dev or libcurl4-nss-dev).")
  endif()
  message(STATUS "libcurl TLS backend: ${_backend}")
  set(VANTREL_CURL_TLS_BACKEND_OK "${CURL_LIBRARIES}" CACHE INTERNAL "libcurl checked for an OpenSSL backend")
endfunction()
