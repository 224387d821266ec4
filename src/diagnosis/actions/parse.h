// Splitting the user's registry or image reference into the values the
// diagnosis works with, checking that those values name what the user wrote,
// and reading a token realm URL. Nothing here touches the network or prints.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "diagnosis/core/error.h"

namespace vantrel::actions {

// The parts of one input; an absent part is the empty text.
struct ParsedInput {
  std::string Domain;     // registry host as written, port included
  std::string ImagePath;  // repository path inside the registry
  std::string Scope;      // "repository:<path>:pull,push", empty without a path
  std::string Tag;        // tag, or "sha256:<digest>"; empty when none
};

// Splits "[https://]host[/path[:tag|@sha256:digest]]". No trimming, no case
// folding. An "http://" prefix is not handled here (the caller refuses it).
// The split alone: ParseInput also refuses what cannot be diagnosed.
ParsedInput ParseInputDomainWithTag(std::string_view input);

// Why the parts of an input cannot be diagnosed as they stand; absent when
// they can. The parts go into request URLs as they are, so nothing in them
// may change which URL is asked for or which host is asked:
//  * an empty domain (nothing to diagnose);
//  * a domain with user information ("user:pw@host"), or with "?", "#",
//    "\", a blank, a control character or (outside an IPv6 address in
//    brackets, whose zone may hold one) "%", or whose host name, written in
//    UTF-8, has no ASCII form (libidn2's reason is given), or whose zone
//    can name no network device (ZoneProblem);
//  * a repository path or tag (or digest) with "?", "#", "%", "@", "\", a
//    blank or a control character, or with a path segment "." or "..".
// The message names the character, never the text around it: what stands
// before an "@" can be a password.
core::Error CheckParsedInput(const ParsedInput& parsed);

// The reading of an input that a diagnosis uses: ParseInputDomainWithTag,
// then CheckParsedInput.
std::pair<ParsedInput, core::Error> ParseInput(std::string_view input);

// Splits the text after the first "/" into the image path and the tag.
// When both a tag and a digest are given (name:tag@sha256:HEX) the digest
// wins: it names the manifest exactly, so the tag is dropped.
std::pair<std::string, std::string> extractImagePathAndTag(std::string_view path_part);

// Non-empty, and only ASCII letters, digits, '_', '.' and '-'.
bool isValidTagFormat(std::string_view text);

// A token realm as the HTTPS client reads it: libcurl's URL parser, the
// one that sends the request, so that the host shown is the host contacted.
struct RealmURL {
  // The realm to request. It is the realm as given, except that user
  // information in a realm with a scheme is removed (the URL is then
  // libcurl's form of the rest), since it must never reach the token
  // service as a Basic header. Text after a NUL byte is dropped. Empty
  // when libcurl cannot write the realm back without its user information
  // (a zone holding an "@" is read as user information again).
  std::string URL;
  // The host the request goes to, with ":<port>" when the realm names a
  // port: spelt as in the realm, but with %-escapes and IPv4 shorthands
  // resolved and an IPv6 address in brackets (its zone after a "%"); no
  // user information, path or query. A realm without "scheme://" is never
  // requested; its host is read as that of an https URL. Empty when the
  // realm does not parse or names no host, or when the zone of its IPv6
  // address can name no network device (ZoneProblem: libcurl reads nearly
  // any text up to the "]" as a zone, "@" and ":" included), or when URL
  // is empty for want of a form without user information.
  std::string Host;
  // Whether the realm held user information (then removed from URL when
  // the realm begins with "scheme://"; without one it is never requested).
  bool HadUserInfo = false;
  // Whether the HTTPS client can send a request to the realm: it begins
  // with "http://" or "https://", libcurl reads it, and it names a host (of
  // a zone that can name a device) and a port from 1 to 65535. When it
  // cannot, Reason says why in a few words.
  bool Usable = false;
  std::string Reason;
  // The host to show: Host when the realm is usable, else the realm's text
  // before its first "/" after one leading "https://" is dropped (what the
  // registry sent), without any user information.
  std::string Shown;
};
RealmURL ParseRealm(std::string_view realm);

// The realm's text for a message: as given, without what stands between
// "://" (or the start) and the last "@" before the first "/", "?" or
// "#" (user information is never shown).
std::string RealmForDisplay(std::string_view realm);

// The host (with its port, if any) of a token realm URL: ParseRealm's Host.
std::string ParseRealmDomain(std::string_view realm);

}  // namespace vantrel::actions
