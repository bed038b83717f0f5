#include "sftpserver/wire/packet_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sftpserver/base/protocol.h"
#include "sftpserver/connection/engine.h"
#include "tests/capturing_stream.h"
#include "tests/packet_builder.h"

namespace sftpserver {
namespace {

using Bytes8 = std::vector<uint8_t>;

// An input delivered in the pieces a test chooses: a read takes from the
// front piece what its parts have room for, leaving the rest for the next
// read; a piece with an errno fails the read that reaches it; after the
// last piece the input ends.
class ScriptedStream final : public Stream {
 public:
  struct Piece {
    Bytes8 bytes;
    int failure = 0;
  };
  explicit ScriptedStream(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  Result<size_t> Read(std::span<const iovec> parts) override {
    ++reads_;
    if (next_ == pieces_.size()) return size_t{0};
    const Piece& piece = pieces_[next_];
    if (piece.failure != 0) {
      ++next_;
      return Error::fromErrno(piece.failure);
    }
    size_t count = 0;
    for (const iovec& part : parts) {
      const size_t now = std::min(part.iov_len, piece.bytes.size() - at_);
      std::memcpy(part.iov_base, piece.bytes.data() + at_, now);
      at_ += now;
      count += now;
    }
    if (at_ == piece.bytes.size()) {
      ++next_;
      at_ = 0;
    }
    taken_ += count;
    return count;
  }
  // Replies are kept as written.
  Status Write(std::span<const iovec> parts) override { return output_.Write(parts); }
  Status Close() override { return {}; }

  size_t reads() const { return reads_; }
  size_t taken() const { return taken_; }
  const Bytes8& written() const { return output_.written(); }

 private:
  std::vector<Piece> pieces_;
  size_t next_ = 0;
  size_t at_ = 0;
  size_t reads_ = 0;
  size_t taken_ = 0;
  CapturingStream output_;
};

using Piece = ScriptedStream::Piece;

Bytes8 operator+(Bytes8 a, const Bytes8& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A framed packet of `length` bytes (type byte and payload), patterned so
// that bytes out of place show.
Bytes8 packetOf(uint32_t length, uint8_t seed = 0) {
  marntest::PacketBuilder body;
  for (uint32_t i = 0; i < length; ++i) body.u8(uint8_t(seed + i * 7));
  return body.finish();
}

Bytes8 lengthField(uint32_t length) { return marntest::PacketBuilder().u32(length).bytes(); }

// Splits `input` into pieces of `size` bytes, the last one shorter.
std::vector<Piece> piecesOf(const Bytes8& input, size_t size) {
  std::vector<Piece> pieces;
  for (size_t at = 0; at < input.size(); at += size) {
    const size_t end = std::min(input.size(), at + size);
    pieces.push_back({Bytes8(input.begin() + at, input.begin() + end)});
  }
  return pieces;
}

// What a reader makes of a whole input: the packets framed, with their
// length fields, and how the reading ended.
struct Framed {
  Bytes8 packets;
  size_t count = 0;
  ReadOutcome end = ReadOutcome::kPacket;
  std::optional<Error> failure;  // when it ended in a failure
};

// Reads to the end; every packet must come without more than the
// lookahead read past its own end.
Framed frameAll(ScriptedStream& stream) {
  PacketReader reader(stream);
  Framed framed;
  for (;;) {
    Packet packet;
    framed.end = reader.next(packet);
    if (framed.end != ReadOutcome::kPacket) break;
    framed.packets = framed.packets + lengthField(packet.length) +
                     Bytes8(packet.bytes.get(), packet.bytes.get() + packet.length);
    ++framed.count;
    EXPECT_LE(stream.taken(), framed.packets.size() + PacketReader::kLookahead)
        << "read too far ahead after packet " << framed.count;
  }
  if (framed.end == ReadOutcome::kFailure) framed.failure = reader.failure();
  return framed;
}

void expectFramedWhole(const Bytes8& input, size_t count, std::vector<Piece> pieces) {
  ScriptedStream stream(std::move(pieces));
  const Framed framed = frameAll(stream);
  EXPECT_EQ(framed.end, ReadOutcome::kEndOfInput);
  EXPECT_EQ(framed.count, count);
  EXPECT_TRUE(framed.packets == input) << "the packets differ from the input";
}

TEST(PacketReaderTest, FramesTheSameWhereverTheInputIsSplit) {
  // Small packets, each within what one read takes in.
  const Bytes8 small = packetOf(1, 1) + packetOf(9, 2) + packetOf(300, 3) + packetOf(2, 4);
  for (size_t split = 1; split < small.size(); ++split) {
    SCOPED_TRACE("split at byte " + std::to_string(split));
    expectFramedWhole(small, 4,
                      {{Bytes8(small.begin(), small.begin() + split)},
                       {Bytes8(small.begin() + split, small.end())}});
  }
  for (size_t size = 1; size <= small.size(); ++size) {
    SCOPED_TRACE("pieces of " + std::to_string(size));
    expectFramedWhole(small, 4, piecesOf(small, size));
  }

  // Packets larger than the lookahead, the largest allowed among them, and
  // small ones between, in pieces that end on either side of the lookahead.
  const Bytes8 large = packetOf(1, 5) + packetOf(kMaxPacketLength, 6) + packetOf(40000, 7) +
                       packetOf(3, 8) + packetOf(PacketReader::kLookahead - 4, 9) +
                       packetOf(PacketReader::kLookahead, 10) + packetOf(1, 11);
  for (const size_t size :
       {size_t{1}, size_t{4095}, PacketReader::kLookahead - 1, PacketReader::kLookahead,
        PacketReader::kLookahead + 5, size_t{kMaxPacketLength} + 4, large.size()}) {
    SCOPED_TRACE("large input in pieces of " + std::to_string(size));
    expectFramedWhole(large, 7, piecesOf(large, size));
  }
}

TEST(PacketReaderTest, LimitsEndsAndFailedReads) {
  const Bytes8 p = packetOf(20);
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    size_t packets;  // framed before the end
    ReadOutcome end;
    Error failure = Error::protocolStatus(SSH_FX_BAD_MESSAGE);
  } cases[] = {
      {"no input", {}, 0, ReadOutcome::kEndOfInput},
      {"end at a boundary", {{p}, {p}}, 2, ReadOutcome::kEndOfInput},
      {"the type byte alone", {{packetOf(1)}}, 1, ReadOutcome::kEndOfInput},
      {"the largest length", {{packetOf(kMaxPacketLength)}}, 1, ReadOutcome::kEndOfInput},
      {"length 0", {{lengthField(0) + p}}, 0, ReadOutcome::kFailure},
      {"one past the largest length",
       {{lengthField(kMaxPacketLength + 1) + Bytes8(kMaxPacketLength + 1)}},
       0,
       ReadOutcome::kFailure},
      {"length 0 read ahead behind a packet", {{p + lengthField(0) + p}}, 1, ReadOutcome::kFailure},
      {"end inside the length", {{p + Bytes8{0, 0}}}, 1, ReadOutcome::kFailure},
      {"end right after the length", {{lengthField(9)}}, 0, ReadOutcome::kFailure},
      {"end inside the body", {{p}, {Bytes8(p.begin(), p.end() - 1)}}, 1, ReadOutcome::kFailure},
      {"failed read first", {{{}, EIO}}, 0, ReadOutcome::kFailure, Error::fromErrno(EIO)},
      {"failed read inside the length",
       {{Bytes8{0, 0}}, {{}, ECONNRESET}},
       0,
       ReadOutcome::kFailure,
       Error::fromErrno(ECONNRESET)},
      {"failed read inside the body",
       {{Bytes8(p.begin(), p.begin() + 7)}, {{}, EIO}},
       0,
       ReadOutcome::kFailure,
       Error::fromErrno(EIO)},
      {"failed read after a packet",
       {{p}, {{}, EBADF}},
       1,
       ReadOutcome::kFailure,
       Error::fromErrno(EBADF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(c.pieces);
    const Framed framed = frameAll(stream);
    EXPECT_EQ(framed.count, c.packets);
    ASSERT_EQ(framed.end, c.end);
    if (c.end != ReadOutcome::kFailure) continue;
    EXPECT_EQ(framed.failure->kind(), c.failure.kind());
    EXPECT_EQ(framed.failure->errnum(), c.failure.errnum());
    EXPECT_EQ(framed.failure->protocolCode(), c.failure.protocolCode());
  }
}

// What the reader tells of the input it read ahead, once the first packet
// of one read is framed; and that holdsPacket() means the next packet, or
// the end of reading, comes without another read.
TEST(PacketReaderTest, TellsWhatWaitsInTheLookahead) {
  const Bytes8 p = packetOf(20);
  // A WRITE of 32768 bytes: type, id, a one-byte handle, offset, data.
  const Bytes8 fullWrite = packetOf(1 + 4 + 5 + 8 + 4 + 32768);
  const struct {
    const char* name;
    Bytes8 behind;  // read with the first packet, after it
    bool input;
    bool packet;
    size_t whole;  // wholePacketsHeld(8)
  } cases[] = {
      {"nothing", {}, false, false, 0},
      {"half a length", {0, 0}, true, false, 0},
      {"a length and part of its body", lengthField(20) + Bytes8(5), true, false, 0},
      {"a whole packet", p, true, true, 1},
      {"a whole packet and half of one", p + Bytes8(p.begin(), p.begin() + 10), true, true, 1},
      {"three whole packets", p + p + p, true, true, 3},
      {"length 0", lengthField(0), true, true, 0},
      {"a length past the limit", lengthField(kMaxPacketLength + 1), true, true, 0},
      {"a packet, then length 0", p + lengthField(0), true, true, 1},
      {"two full-size WRITEs and a third", fullWrite + fullWrite + fullWrite, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream({{packetOf(1) + c.behind}, {p}});
    PacketReader reader(stream);
    Packet packet;
    ASSERT_EQ(reader.next(packet), ReadOutcome::kPacket);
    EXPECT_EQ(reader.holdsInput(), c.input);
    EXPECT_EQ(reader.holdsPacket(), c.packet);
    EXPECT_EQ(reader.wholePacketsHeld(8), c.whole);
    EXPECT_EQ(reader.wholePacketsHeld(2), std::min<size_t>(c.whole, 2));
    EXPECT_EQ(reader.wholePacketsHeld(0), 0u);
    const size_t reads = stream.reads();
    (void)reader.next(packet);
    if (c.packet) {
      EXPECT_EQ(stream.reads(), reads) << "read although a packet was held";
    }
  }
}

// serve() tells how the input ended, once every request read is answered:
// here an INIT, whose VERSION reply is 99 bytes.
TEST(PacketReaderTest, ServeReturnsHowTheInputEnded) {
  const Bytes8 init = marntest::PacketBuilder(SSH_FXP_INIT).u32(3).finish();
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    Error ended;  // unused when the input ended at a boundary
    bool ok;
  } cases[] = {
      {"end at a boundary", {{init}}, Error::endOfFile(), true},
      {"a failed read", {{init}, {{}, EIO}}, Error::fromErrno(EIO), false},
      {"a cut packet",
       {{init + Bytes8{0, 0, 0}}},
       Error::protocolStatus(SSH_FX_BAD_MESSAGE),
       false},
      {"length 0", {{init + lengthField(0)}}, Error::protocolStatus(SSH_FX_BAD_MESSAGE), false},
      {"a type no request has",
       {{init + packetOf(1, 0)}},
       Error::protocolStatus(SSH_FX_BAD_MESSAGE),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(c.pieces);
    Result<std::unique_ptr<Engine>> engine = Engine::create(stream, "/");
    ASSERT_TRUE(engine.ok());
    const Status served = engine.value()->serve();
    EXPECT_TRUE(engine.value()->close().ok());
    EXPECT_EQ(stream.written().size(), 99u);
    ASSERT_EQ(served.ok(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(served.error().kind(), c.ended.kind());
    EXPECT_EQ(served.error().errnum(), c.ended.errnum());
    EXPECT_EQ(served.error().protocolCode(), c.ended.protocolCode());
  }
}

}  // namespace
}  // namespace sftpserver
