#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace strumio {

// What the peers know of one video: its length, content type and the MD5 texts of its
// 2 MiB fragments in order.
struct Metafile {
  std::string key;  // the list text of the query (key URL + "\r\n"), once accepted
  int64_t contentLength = 0;
  std::string contentType;
  std::vector<std::string> md5List;  // fragment 0 first
  // Fewer digests than the length has fragments: the video's front, published while it
  // is still being downloaded.
  bool partial = false;
};

// Number of 2 MiB fragments of a video of that length (a length of 0 gives 1).
int64_t FragmentCountOf(int64_t contentLength);

// Reads a metafile text (version line, "URL length" line, content type, empty line, one
// MD5 text per fragment) into metafile: contentLength, contentType and md5List; key is
// left alone. False when the text is malformed: digests missing, a digest that is not 32
// upper-case hexadecimal digits, or more than 32,767 fragments; a failure from the digest
// lines on leaves md5List empty. Logs to the video channel. The text is never read past its end.
bool ParseMetafile(std::string_view text, Metafile& metafile);

// The same for a metafile that may list only the first fragments: the digest lines may
// end before the length's fragment count (at least one must be there); partial says
// whether they did.
bool ParsePartialMetafile(std::string_view text, Metafile& metafile);

// A metafile query answer: "OK\r\n" followed by a metafile. False when the answer does
// not begin so, holds nothing after it, or the metafile does not parse.
bool ParseMetafileResponse(std::string_view response, Metafile& metafile);
// The answer to a query that asks for partial metafiles too.
bool ParsePartialMetafileResponse(std::string_view response, Metafile& metafile);

}  // namespace strumio
