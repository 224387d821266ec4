// Splitting the user's registry or image reference into the values the
// diagnosis works with, and taking the host out of a token realm URL.
// Purely textual: nothing here fails, touches the network or prints.
#pragma once

#include <string>
#include <string_view>
#include <utility>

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
ParsedInput ParseInputDomainWithTag(std::string_view input);

// Splits the text after the first "/" into the image path and the tag.
// When both a tag and a digest are given (name:tag@sha256:HEX) the digest
// wins: it names the manifest exactly, so the tag is dropped.
std::pair<std::string, std::string> extractImagePathAndTag(std::string_view path_part);

// Non-empty, and only ASCII letters, digits, '_', '.' and '-'.
bool isValidTagFormat(std::string_view text);

// The host (with its port, if any) of a token realm URL. Any leading
// "scheme://" is removed once, then the text is cut at the first "/".
std::string ParseRealmDomain(std::string_view realm);

}  // namespace vantrel::actions
