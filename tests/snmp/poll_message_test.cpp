#include "snmp/poll_message.h"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "snmp/ber.h"
#include "snmp/poll_v3.h"

namespace {

// The tag decides what is encoded: the integer tags use the value, an OCTET STRING is the one
// letter "x", and other tags get an empty value.
struct Binding {
  std::vector<std::uint32_t> name;
  std::uint8_t tag;
  std::int64_t value;  // INTEGER-like tags; ignored for NULL-like ones
};

// A Response message (or another PDU by tag) with the bindings in order.
std::vector<std::uint8_t> message(int version, std::string community, std::int32_t id, std::int32_t error,
                                  const std::vector<Binding>& bindings, std::uint8_t pdu_tag = kBerResponse) {
  // The message is written back to front: the last binding first, a value before its name, and the
  // version near the end. Close puts tag and length before what was written since the matching
  // Mark, so the marks are closed innermost first.
  std::array<std::uint8_t, 1500> buffer{};
  BerWriter w(buffer);
  const std::size_t all = w.Mark();
  const std::size_t pdu = w.Mark();
  const std::size_t list = w.Mark();
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    const std::size_t one = w.Mark();
    if (it->tag == kBerInteger || it->tag == kBerTimeTicks || it->tag == kBerGauge32)
      w.PutInteger(it->value, it->tag);
    else if (it->tag == kBerOctetString)
      w.PutOctets(reinterpret_cast<const std::uint8_t*>("x"), 1);
    else
      w.PutRaw(std::array<std::uint8_t, 2>{it->tag, 0});
    // The array is padded to the full kBerMaxArcs, while the count keeps the real length, so the
    // padding is not encoded.
    std::vector<std::uint32_t> arcs = it->name;
    arcs.resize(kBerMaxArcs);
    w.PutOid(BerOid{static_cast<std::uint16_t>(it->name.size()), arcs.data()});
    w.Close(one, kBerSequence);
  }
  w.Close(list, kBerSequence);
  // In reading order these are request-id, error-status and error-index, the last one fixed at 0.
  w.PutInteger(0);
  w.PutInteger(error);
  w.PutInteger(id);
  w.Close(pdu, pdu_tag);
  w.PutOctets(reinterpret_cast<const std::uint8_t*>(community.data()), static_cast<std::uint16_t>(community.size()));
  w.PutInteger(version);
  w.Close(all, kBerSequence);
  std::size_t n = w.Finish();
  return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<std::uint32_t> name(std::span<const std::uint32_t> arcs) { return {arcs.begin(), arcs.end()}; }

const std::vector<Binding> kOnBattery = {{name(kPollSysUpTime), kBerTimeTicks, 4000000000LL},
                                         {name(kPollOutputSource), kBerInteger, 5},
                                         {name(kPollBatteryStatus), kBerInteger, 2},
                                         {name(kPollMinutesRemaining), kBerInteger, 42},
                                         {name(kPollChargeRemaining), kBerInteger, 64}};

TEST(PollMessageTest, ResponseTable) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool ok;
    bool has_uptime;
    std::uint32_t uptime;
    int output, battery;
    std::int64_t minutes;
    std::int64_t charge = -1;
  } cases[] = {
      {"v2c answer", message(1, "public", 7, 0, kOnBattery), true, true, 4000000000u, 5, 2, 42, 64},
      {"v1 answer", message(0, "public", 7, 0, kOnBattery), true, true, 4000000000u, 5, 2, 42, 64},
      {"v3 version is not a poll answer", message(3, "public", 7, 0, kOnBattery), false, false, 0, -1, -1, -1},
      {"a GetRequest is no answer", message(1, "public", 7, 0, kOnBattery, kBerGetRequest), false, false, 0, -1, -1, -1},
      {"objects missing on the card",
       message(1, "public", 7, 0,
               {{name(kPollSysUpTime), kBerTimeTicks, 12}, {name(kPollOutputSource), kBerNoSuchObject, 0},
                {name(kPollBatteryStatus), kBerNoSuchInstance, 0}, {name(kPollMinutesRemaining), kBerNull, 0},
                {name(kPollChargeRemaining), kBerNoSuchObject, 0}}),
       true, true, 12, -1, -1, -1},
      {"values of the wrong type are skipped",
       message(1, "public", 7, 0,
               {{name(kPollSysUpTime), kBerInteger, 12}, {name(kPollOutputSource), kBerOctetString, 0},
                {name(kPollBatteryStatus), kBerGauge32, 2}, {name(kPollMinutesRemaining), kBerInteger, -3},
                {name(kPollChargeRemaining), kBerGauge32, 50}}),
       true, false, 0, -1, -1, -3},
      {"other objects and names one arc longer are skipped",
       message(1, "public", 7, 0,
               {{{1, 3, 6, 1, 2, 1, 1, 3, 0, 0}, kBerTimeTicks, 1}, {{1, 3, 6, 1, 2, 1, 33, 1, 4, 1}, kBerInteger, 5},
                {{1, 3, 6, 1, 4, 1, 3725, 1}, kBerInteger, 9}, {name(kPollBatteryStatus), kBerInteger, 3}}),
       true, false, 0, -1, 3, -1},
      {"out of range values are passed on as given",
       message(1, "public", 7, 0,
               {{name(kPollOutputSource), kBerInteger, 99}, {name(kPollBatteryStatus), kBerInteger, 0},
                {name(kPollChargeRemaining), kBerInteger, 250}}),
       true, false, 0, 99, 0, -1, 250},
      {"empty datagram", {}, false, false, 0, -1, -1, -1},
      {"junk", {0x30, 0x03, 0x02, 0x01}, false, false, 0, -1, -1, -1},
  };
  for (const Case& c : cases) {
    PollResponse r;
    EXPECT_EQ(PollMessage_DecodeResponse(c.datagram.data(), c.datagram.size(), r), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(r.request_id, 7) << c.name;
    EXPECT_TRUE(PollMessage_SameCommunity(r, "public")) << c.name;
    EXPECT_FALSE(PollMessage_SameCommunity(r, "publi")) << c.name;
    EXPECT_EQ(r.reading.has_uptime, c.has_uptime) << c.name;
    EXPECT_EQ(r.reading.uptime, c.uptime) << c.name;
    EXPECT_EQ(r.reading.output, c.output) << c.name;
    EXPECT_EQ(r.reading.battery, c.battery) << c.name;
    EXPECT_EQ(r.reading.minutes, c.minutes) << c.name;
    EXPECT_EQ(r.reading.charge, c.charge) << c.name;
  }
}

TEST(PollMessageTest, EveryCutOfAnAnswerIsRefusedWithoutReadingPastIt) {
  const std::vector<std::uint8_t> whole = message(1, "public", 7, 0, kOnBattery);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    // The cut is copied into a vector of its own, so a read past n leaves that buffer instead of
    // finding the rest of the good message. The outer length still announces the full size, so no
    // cut may pass as complete.
    std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    PollResponse r;
    EXPECT_FALSE(PollMessage_DecodeResponse(cut.data(), cut.size(), r)) << n;
  }
}

// A Response with an error still decodes as true, even without bindings. The caller has to look at
// error_status itself. The request-id is signed.
TEST(PollMessageTest, ErrorStatusIsCarried) {
  const std::vector<std::uint8_t> m = message(0, "c", -5, 2, {});
  PollResponse r;
  ASSERT_TRUE(PollMessage_DecodeResponse(m.data(), m.size(), r));
  EXPECT_EQ(r.error_status, 2);
  EXPECT_EQ(r.request_id, -5);
}

TEST(PollMessageTest, GetAsksForTheFiveObjects) {
  std::array<std::uint8_t, kPollDatagramSize> out{};
  const std::size_t n = PollMessage_EncodeGet(kPollVersion2c, "public", 1234, out);
  ASSERT_GT(n, 0u);
  // The same message with the Response tag reads back: version, community,
  // request-id, and the five names (their NULL values give no reading).
  std::vector<std::uint8_t> echoed(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<std::uint8_t> expected = message(1, "public", 1234, 0,
                                                     {{name(kPollSysUpTime), kBerNull, 0},
                                                      {name(kPollOutputSource), kBerNull, 0},
                                                      {name(kPollBatteryStatus), kBerNull, 0},
                                                      {name(kPollMinutesRemaining), kBerNull, 0},
                                                      {name(kPollChargeRemaining), kBerNull, 0}},
                                                     kBerGetRequest);
  EXPECT_EQ(echoed, expected);
  EXPECT_EQ(PollMessage_EncodeGet(kPollVersion2c, std::string(65, 'c'), 1, out), 0u);
  EXPECT_EQ(PollMessage_EncodeGet(kPollVersion2c, "public", 1, std::span(out).first(20)), 0u);
}

}  // namespace

namespace {

// The discovery request carries no user, no engine and no security, and
// asks for a Report; a GET at a level without its key is not built.
TEST(PollV3MessageTest, DiscoveryAsksForAReportAndKeysAreRequired) {
  Crypto_Init();
  Md5Context md5;
  std::array<std::uint8_t, kPollDatagramSize> out{};
  PollV3Request discovery;
  // User and level are filled in on purpose: as long as no engine ID is set, the encoder must
  // leave them out of the message.
  discovery.user = "upsuser";
  discovery.level = 2;
  discovery.msg_id = 5;
  const std::size_t n = PollV3_EncodeGet(md5, discovery, out);
  ASSERT_GT(n, 0u);
  const std::string text(reinterpret_cast<const char*>(out.data()), n);
  EXPECT_EQ(text.find("upsuser"), std::string::npos) << "no user before the engine is known";
  // msgFlags: reportable only.
  EXPECT_NE(text.find(std::string("\x04\x01\x04", 3)), std::string::npos);

  const std::array<std::uint8_t, 5> engine = {0x80, 0, 0x1f, 0x88, 0x04};
  PollV3Request get = discovery;
  // A known engine ID turns the same request into a real GET, and from here on its level counts.
  get.engine_id = engine;
  EXPECT_EQ(PollV3_EncodeGet(md5, get, out), 0u) << "authPriv without keys";
  UsmKey key{};
  get.auth = &key;
  // Level 1 needs the authentication key alone, so the request that was refused at level 2 can now
  // be built.
  get.level = 1;
  const std::size_t signed_length = PollV3_EncodeGet(md5, get, out);
  ASSERT_GT(signed_length, 0u);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(out.data()), signed_length).find("upsuser"), std::string::npos);
  // Our own GET is no answer, whatever its security.
  PollV3Answer answer;
  // Engine and authentication key match those of the request, so the refusal does not come from a
  // wrong key.
  EXPECT_FALSE(PollV3_DecodeAnswer(md5, out.data(), signed_length, PollV3Keys{engine, &key, &key}, answer));
}

}  // namespace
