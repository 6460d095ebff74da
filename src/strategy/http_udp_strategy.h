#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "strategy/download_strategy.h"
#include "strategy/fragment_saver.h"

namespace strumio {

// Both downloaders on one request from opposite ends: HTTP streams from the front, the
// peers assemble fragments from the back into the cache. Where they meet both stop and
// the rest of the video goes to the proxy from the cache. Every whole HTTP fragment is
// saved too and compared with the metafile; a disagreement is reported.
//
// Nothing reaches the proxy unchecked: the fragment the two meet in goes out only when
// HTTP's front and the peers' tail together match the metafile, and the cache takes over
// only when every remaining fragment is there under the metafile's name. Otherwise the
// HTTP side simply goes on.
class HttpUdpStrategy : public DownloadStrategy {
 public:
  using DownloadStrategy::DownloadStrategy;

  int32_t Download() override;
  std::string GetName() const override { return "Http and Udp"; }
  bool ProcessHttpData() override;
  bool ProcessUdpData() override;

  // The report of a fragment whose HTTP digest differs from the metafile's.
  static std::string ErrorMetafileUrl(const std::string& reportBaseUrl, const std::string& userId,
                                      const std::string& url, int32_t fragment,
                                      const std::string& httpMd5, const std::string& metafileMd5,
                                      const std::string& version);

  bool dragged = false;
  int16_t udpPos = -999;
  int16_t httpPos = -999;
  bool m_sameFragment = false;
  // The fragments streamed from the cache after the meeting.
  std::vector<std::string> localMd5s;

 private:
  std::vector<char> streamBuffer_;  // fragments streamed from the cache
  bool MarkSameFragment();
  void ProcessSameFragment();
  void CheckCrossing();
  // Hands the rest of the video, from fill bytes into fragment httpPos, over to the
  // cache when every fragment of it is there: stops both sides and streams it. False
  // (nothing stopped) when one is missing.
  bool FinishFromCache(int32_t fill);
  bool AllFragmentsCached(const std::vector<std::string>& md5s);
  void StreamCachedFragments(int32_t offset);
  // The peers cannot finish the video: the HTTP side goes on alone.
  void GoOnWithHttpAlone();
  void ReportErrorMetafile(const std::string& url, int32_t fragment, const std::string& httpMd5,
                           const std::string& metafileMd5);
  // Compares the digests of the HTTP fragments saved as they streamed in with the
  // metafile, those saved so far or (wait) all; reports each that differs and lets HTTP go
  // on alone. False when one differed.
  bool CheckHttpDigests(bool wait);
  // Whether the origin vouches for the metafile before the cache finishes the video from
  // fill bytes into fragment httpPos: a whole fragment of the origin's matched it, or the
  // origin's front of this fragment is the front of the metafile's one in the cache. A
  // metafile anyone may publish is never taken on its own word.
  bool OriginAgrees(int32_t fill);
  // The origin's digest of fragment k is known: kept for the end, and when the metafile
  // lists another one, the fragment under that name is the metafile's, not the video's.
  void OriginDigest(int16_t k, const std::string& md5);
  // Removes from the cache every fragment the metafile names where the origin's bytes
  // say otherwise: nothing of a lying metafile is kept or shared.
  void ForgetContradictedFragments();
  // After a whole download from the origin that contradicted the metafile (or found it
  // describing another length), the tracker is told the video's true metafile.
  void PublishOriginMetafile();
  // Tells the HTTP downloader whether its next fragment may stream into the saver: not
  // when the peers may meet HTTP inside it, where it is needed whole.
  void UpdateStreaming();
  // Bytes of fragment index of the video the metafile describes.
  int64_t FragmentLength(int16_t index) const;
  int16_t FragmentCount() const;

  // The fragments of both sides, saved off the downloaders' paths. An HTTP fragment held
  // whole (where the two sides may meet) is saved at once instead, as its digest is
  // needed right away.
  FragmentSaver saver_{id_};
  struct PendingDigest {
    int16_t fragment;
    size_t sequence;  // in saver_
  };
  std::vector<PendingDigest> pendingDigests_;
  // Where the response starts in the whole video.
  int64_t dragOffset_ = 0;
  bool httpAlone_ = false;
  // The fragment whose peer tail did not match: HTTP completes it by itself.
  int16_t refusedTail_ = -1;
  bool finishing_ = false;
  // The origin's digest of each fragment the HTTP side delivered whole, by index.
  std::vector<std::string> originMd5s_;
  bool contradicted_ = false;
  bool originConfirmed_ = false;
  // The first bytes of the fragment HTTP streams into the saver, for OriginAgrees.
  std::string front_;
  int16_t frontFragment_ = -1;
  // Set while a metafile from the tracker was found not to describe this response.
  bool otherLength_ = false;
};

}  // namespace strumio
