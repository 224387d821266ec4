// Host names written in UTF-8 ("bücher.example"): the ASCII form (IDNA 2008)
// under which such a name is looked up, connected to, sent as Host and as
// the TLS server name, and checked against the certificate. What the reports
// show stays the name as written. Also the zone of an IPv6 address, which
// names the network device of a link-local address.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::actions {

// A host name's ASCII form, or why it has none.
struct ASCIIHost {
  std::string Name;    // the ASCII form; "" when the name cannot be converted
  std::string Reason;  // why it cannot: libidn2's words after a short lead-in
  bool ok() const { return Reason.empty(); }
};

// A name of ASCII bytes only is its own ASCII form, unchanged: an address,
// "localhost", a name with "_" or in capitals. Any other is converted by
// libidn2, as libcurl converts a name for its lookups (IDNA 2008 lookup with
// Unicode TR46 non-transitional mapping, after NFC normalisation: capitals
// are folded, "ß" stays "ß"). The process's locale plays no part.
ASCIIHost HostToASCII(std::string_view host);

// A URL whose host is in ASCII form.
struct ASCIIURL {
  std::string URL;     // the URL to hand to libcurl
  std::string Reason;  // set when the host cannot be converted
};

// `url` itself when libcurl does not read it (its own check fails it) or
// its host is ASCII already; otherwise libcurl's form of the URL with the
// host's ASCII form in place of the host.
ASCIIURL URLToASCII(const std::string& url);

// Messages name a host that is converted for use by the name as given with
// its ASCII form beside it, so that a name that looks like another cannot
// pass for it: "bücher.example (xn--bcher-kva.example)". A name of ASCII
// bytes only, and one that has no ASCII form, are named as given.

// `host` ("name" or "name:port"), followed by " (<ASCII form of the name>)"
// when the name is converted: "bücher.example:5000 (xn--bcher-kva.example)".
std::string HostWithASCIIForm(std::string_view host);

// `url`, followed by " (<ASCII form of its host>)" when its host is
// converted: "https://bücher.example/v2/ (xn--bcher-kva.example)".
std::string URLWithASCIIForm(const std::string& url);

// " (<ASCII form of the host of url>)" when the host of `url` is converted,
// else "": what URLWithASCIIForm adds, for a URL shown in quotes.
std::string ASCIIFormBesideURL(const std::string& url);

// An IPv6 address with a zone, as a URL writes it ("fe80::1%25eth0", RFC
// 6874) or as the C library reads it ("fe80::1%eth0"), split as libcurl
// splits it: the zone is what follows the first "%", less the "25" of the
// escaped form when more follows it ("%25" alone is the zone "25").
struct ZonedHost {
  std::string Address;  // the text before the first "%"; all of it without one
  std::string Zone;
  bool HasZone = false;  // the text holds a "%"
};
// `host` is the host without brackets and port ("fe80::1%25eth0").
ZonedHost SplitZone(std::string_view host);

// Why a zone cannot name a network device, or "" when it can: a zone is
// not empty and holds only ASCII letters, digits, "-", "_" and "." (what
// interface names are made of; "@", "/", ":", "%", blanks and brackets
// never stand in one). The reason names the first other character (one
// outside ASCII by that fact alone).
std::string ZoneProblem(std::string_view zone);

}  // namespace vantrel::actions
