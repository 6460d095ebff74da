// Feeds the parsers of the tracker's HTTP answers (metafile, whole or partial, and peer list) and of single
// peer-list entries with arbitrary bytes. The first byte picks the parser.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/metafile.h"
#include "p2p/peer_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      strumio::Metafile metafile;
      strumio::ParseMetafileResponse(text, metafile);
      // The same answer as a query for partial metafiles reads it.
      strumio::Metafile partial;
      strumio::ParsePartialMetafileResponse(text, partial);
      break;
    }
    case 1: {
      std::vector<std::string> peers;
      strumio::ParsePeerListResponse(text, 1, "0123456789ABCDEF0123456789ABCDEF", peers);
      for (const std::string& entry : peers) {
        strumio::PeerEntry peer;
        strumio::ParsePeerEntry(entry, peer);
      }
      break;
    }
    default: {
      strumio::PeerEntry peer;
      strumio::ParsePeerEntry(text, peer);
      break;
    }
  }
  return 0;
}
