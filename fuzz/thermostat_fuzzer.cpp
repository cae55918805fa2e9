// thermostat_fuzzer: bytes from the thermostat bus into the gateway daemon.
//
// The input is read as chunks: a length byte taken from the end of what is
// left, then that many bytes from its front (libFuzzer's data provider), so
// a recorded stream is its bytes followed by the lengths of its chunks from
// the last one back. Each chunk is written to the link and read by the
// gateway's reader, which frames lines for the decoder, which updates the
// zone table and sends the reports; a length of 0 closes the link instead,
// which the gateway reopens. Then the gateway runs on until its timers are
// done (re-initialisations, a reload) and is put back to the loaded demo
// house, thermostat 3 offline, for the next input.
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gateway.h"
#include "gateway_fixture.h"

namespace {

constexpr int kMaxChunks = 512;
constexpr int kMaxReads = 64;
constexpr int kSettleTicks = 40;

// The gateway reads what the link holds, as the event loop would call it.
void readLink() {
  for (int i = 0; i < kMaxReads && aafd >= 0; i++) {
    pollfd link = {aafd, POLLIN, 0};
    if (poll(&link, 1, 0) != 1) return;
    aaread(aafd, link.revents, 0);
  }
}

void writeChunk(const std::vector<char>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fuzzgw::linkPeer(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
    readLink();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzgw::start({.zoneThreeOffline = true});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  for (int chunk = 0; chunk < kMaxChunks && input.remaining_bytes() > 0; chunk++) {
    const uint8_t length = input.ConsumeIntegral<uint8_t>();
    if (length == 0) {
      fuzzgw::closeLinkPeer();
      readLink();
      continue;
    }
    writeChunk(input.ConsumeBytes<char>(length));
    readLink();
  }
  fuzzgw::settle(kSettleTicks);
  fuzzgw::reset();
  return 0;
}
