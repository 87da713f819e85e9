// The stored request that `launch --like` and `launch --preset` start from.
#include "launch.h"

namespace zorvan::cmd {

api::LaunchRequest againRequest(const api::LaunchRequest& stored, const std::string& snapshotID) {
  api::LaunchRequest req = stored;
  if (req.Image.empty()) req.Image = kDefaultImage;
  if (req.GPUCount == 0) req.GPUCount = 1;
  if (req.ConnectMethods.empty()) req.ConnectMethods = {"ssh"};
  // This machine's keys go in later; a stored restore never carries over.
  req.RestoreSnapshotID = snapshotID;
  req.WGUserPublicKey.clear();
  req.SSHPublicKey.clear();
  return req;
}

}  // namespace zorvan::cmd
