// Naming a sent track's media stream in an offer. Viewers tie a received track to a stream by
// the "a=msid:<stream> <track>" line of its m-section; webrtcbin writes none of its own (only
// an ssrc-level msid with a generated track name), so the offer is edited before it becomes
// the local description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velorand {

struct SendTrackIds {
  std::string streamID;
  std::string trackID;
};

// The offer with the k-th sending m-section (direction sendonly or sendrecv, or none given)
// naming tracks[k]: one "a=msid:" line after its "a=mid:" line (or at the section's end), any
// msid line it had removed, and every "a=ssrc:<n> msid:" attribute rewritten to the same ids.
// Sections beyond the tracks given, and every other line, are left as they were. Ids holding
// white space or line breaks are not written (the section is left alone).
std::string withSendTrackMsids(std::string_view sdp, const std::vector<SendTrackIds>& tracks);

}  // namespace velorand
