// The Download Play host, dlp:SRVR: a machine on a synthetic cartridge whose
// partition 2 carries a child CIA, and a raw room member in the guest's
// place.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "orvane_core/services/dlp.h"
#include "orvane_core/services/handlers.h"
#include "orvane_core/state/dlp_record.h"
#include "orvane_fs/rom_image.h"
#include "platform/file.h"
#include "testkit/dump_builder.h"
#include "testkit/smdh_builder.h"
#include "dlp_fixture.h"
#include "uds_fixture.h"

namespace {

using namespace uds_test;
using svc::DlpGuestState;
using dlp_test::cartridge;
using dlp_test::child_id;
using dlp_test::put_card;

// Builds an installable child with one content of 0x300 bytes and an SMDH whose English short
// title is "Child". A test that needs nothing particular gets the title id child_id, the same id
// the offer and the log line are checked against.
Bytes child_cia(std::uint64_t title_id = child_id) {
    testkit::SmdhSpec smdh;
    smdh.short_titles[testkit::smdh_english] = "Child";
    testkit::CiaSpec spec;
    spec.title_id = title_id;
    spec.contents = {{0, 0, 0, Bytes(0x300, 0x5C)}};
    spec.meta_smdh = testkit::build_smdh(smdh);
    return testkit::build_cia(spec).bytes;
}

// The fixture puts a full machine and a bare room member in one real room. Commands go in through
// dlp(), guest messages through tell() and exchange(), and the server's fields are read directly
// from the machine. The order of the members matters: guest is built from room_host, and since
// members are destroyed in reverse, both ends of the room go before the room itself.
struct DlpHost : ::testing::Test {
    testkit::LogCapture log{"info"};
    testkit::TempDir dir;
    room::RoomHost room_host = room_test::open_room("R", "", 32);
    Console host;
    RawMember guest = RawMember::join(room_host, "Guest");

    void SetUp() override { attach(); }
    // Replaces the machine with a fresh one, which clears the server state, the inserted card and
    // the child bytes it had read. A test that calls this itself must therefore do so before
    // put_card and initialize. The room connection survives the swap, so the guest can keep
    // sending to the same host.
    void attach(std::optional<std::filesystem::path> child_path = std::nullopt) {
        core::MachineConfig config = core::default_machine_config();
        config.dlp_child_path = std::move(child_path);
        host.sm = std::make_unique<ServiceMachine>(std::move(config));
        // A connection is made once. A later attach reuses it instead of joining the room a second
        // time as "Host".
        if (!host.connection.shared) host.connection = room_test::join(room_host, "Host");
        ASSERT_TRUE(host.connection.shared);
        host.machine().room_link = room::room_clear_received(host.connection);
    }
    // Writes a stand-alone child file for dlp_child_path. Its content need not be a valid CIA,
    // because the sending tests compare raw bytes only.
    std::filesystem::path write_child(std::size_t size) {
        Bytes bytes(size);
        // The second term tells pieces apart. Without it the pattern would repeat every 256 bytes
        // and a piece sent twice or out of place would look right. Byte 0 is 0, while byte 32768,
        // the start of the second piece, is 8. The whole pattern repeats only after 1 MiB, and the
        // offsets are checked as well.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
        const auto path = dir.path() / "child.cia";
        EXPECT_TRUE(platform::write_file_atomic(path, bytes));
        return path;
    }
    // The request starts with its command header. The count is how many words of the reply to read
    // back, header included, so it must match the length of the expected Words.
    Words dlp(const Words& request, std::uint32_t count) { return host.ask(request, count, "dlp:SRVR"); }
    // The last word is the most guests the server may take.
    Words initialize(std::uint32_t most = 4) { return dlp({0x00010083, 0, most}, 2); }
    // Channel 1 is the default because the server takes it in both modes used here. Channel 2
    // without manual accept is refused, which TheCommandTable checks.
    Words start_accepting(bool manual = false, std::uint32_t channel = 1) {
        return dlp({0x00050080, manual ? 1u : 0u, channel}, 2);
    }
    // The reference belongs to the current machine, so it must not be kept across an attach. The
    // wait conditions call this anew each time for that reason.
    svc::DlpServer& server() { return host.machine().dlp; }
    // Sends to the host and pumps until the condition holds.
    void tell(const room::NetMessage& message, const std::function<bool()>& until) {
        // ASSERT macros need a function returning void and leave only that function. A failure
        // here is recorded, but the calling test goes on to its next line.
        ASSERT_TRUE(guest.send(host.mac(), message));
        ASSERT_TRUE(pump_until(host, until));
    }
    // Sends to the host and pumps until the guest has read the answer.
    std::optional<room::NetMessage> exchange(const room::NetMessage& message) {
        // EXPECT stands where tell() has ASSERT, because this function returns a value.
        EXPECT_TRUE(guest.send(host.mac(), message));
        std::optional<room::NetMessage> answer;
        std::atomic<bool> done{false};
        // The guest's read waits for an answer that the host produces only while it is pumped, so
        // the two run on separate threads. Only done is shared while both run. The answer itself
        // is read after join(), which orders it behind the reader's write, so it needs no lock.
        std::thread reader([&] {
            answer = next_dlp();
            done = true;
        });
        pump_until(host, [&] { return done.load(); });
        reader.join();
        return answer;
    }
    // Offers go out periodically while the server accepts, so they can turn up between any two
    // messages a test cares about. They are skipped here. An empty result means either that
    // nothing was received or that sixteen offers came in a row.
    std::optional<room::NetMessage> next_dlp() {
        for (int i = 0; i < 16; ++i) {
            auto message = guest.receive();
            if (!message) return std::nullopt;
            if (!std::holds_alternative<room::net::DlpOffer>(*message)) return message;
        }
        return std::nullopt;
    }
    // The next message of this kind, past the others in between.
    template <class Kind>
    std::optional<Kind> next_of(int tries = 8) {
        // Messages of other kinds are consumed and lost on the way. A test that checks which
        // message comes first has to use next_dlp() instead.
        for (int i = 0; i < tries; ++i) {
            auto message = next_dlp();
            if (!message) return std::nullopt;
            if (auto* kind = std::get_if<Kind>(&*message)) return *kind;
        }
        return std::nullopt;
    }
    // Matches a whole line, not a part of one, among everything logged by the dlp target since the
    // fixture was built.
    bool logged(const std::string& line) const {
        auto lines = log.messages("orvane_core::services::dlp");
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// Initialize looks for the child on the card and remembers its title id, size and SMDH. A card
// without a usable child is a warning, not an error: the command still answers 0 and
// server().child stays empty.
TEST_F(DlpHost, FindingTheCardsChild) {
    const Bytes cia = child_cia();
    put_card(host.machine(), cartridge({{"CHILD.CiA", cia}}));
    EXPECT_EQ(initialize(), (Words{0x00010040, 0}));
    ASSERT_TRUE(server().child);
    EXPECT_EQ(server().child->title_id, child_id);
    EXPECT_EQ(server().child->size, cia.size());
    EXPECT_EQ(server().child->smdh.size(), testkit::smdh_bytes);
    EXPECT_TRUE(logged(fmt::format("dlp: the card's child is 00040001000F1A20, {} KiB", cia.size() / 1024)));

    // A CIA entry that reaches past the image's end.
    Bytes cut = cartridge({{"CHILD.CiA", cia}});
    // The entry's place is looked up in the intact image first. The cut then removes its last
    // byte, the smallest damage that makes it reach past the end.
    const auto range = orvane_fs::find_child_cia(cut);
    ASSERT_TRUE(range);
    cut.resize(range->offset + range->size - 1);
    struct Case {
        const char* what;
        std::optional<Bytes> card;
    };
    for (const Case& c : {Case{"no game image", std::nullopt}, Case{"cut short", cut},
                          Case{"no CIA inside", cartridge({{"child.cia", Bytes(0x400, 1)}})}}) {
        // Each case has its own capture at warn level, so the comparison below sees one case's
        // lines and none of the info lines.
        testkit::LogCapture warnings{"warn"};
        attach();
        if (c.card) put_card(host.machine(), *c.card);
        EXPECT_EQ(initialize(), (Words{0x00010040, 0})) << c.what;
        EXPECT_FALSE(server().child) << c.what;
        auto lines = warnings.messages("orvane_core::services::dlp");
        EXPECT_EQ(lines, std::vector<std::string>{"dlp: the card carries no Download Play child"}) << c.what;
    }
}

TEST_F(DlpHost, TheCommandTable) {
    // The limit is taken from the low byte and then held between 1 and 15. So 0 becomes 1 and 20
    // becomes 15, while 0x104 becomes 4, not 15, because its low byte is 4.
    for (auto [asked, most] : {std::pair{0u, 1}, std::pair{20u, 15}, std::pair{0x104u, 4}}) {
        EXPECT_EQ(initialize(asked), (Words{0x00010040, 0}));
        EXPECT_EQ(server().most, most) << asked;
        EXPECT_EQ(server().state, 1);
    }
    EXPECT_EQ(dlp({0x00030000}, 3), (Words{0x00030080, 0, 1}));
    // The reply header holds the number of words after it, shifted left by six: 0x1C0 >> 6 is 7,
    // the result code and six zero words, which makes the eight words read here.
    EXPECT_EQ(dlp({0x00040000}, 8), (Words{0x000401C0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(start_accepting(false, 2), (Words{0x00050040, 0xD8E0AFFD}));
    EXPECT_EQ(server().state, 1) << "nothing changes";
    // Nobody is listed yet, so node 9 is unknown to all four commands. Commands 9 and 0xA answer
    // with one error code, commands 0xC and 0xD with another, and the two must not be merged.
    for (std::uint32_t unknown : {0x00090040u, 0x000A0040u}) {
        EXPECT_EQ(dlp({unknown, 9}, 2), (Words{unknown, 0xC880AFFA}));
    }
    for (std::uint32_t unknown : {0x000C0040u, 0x000D0040u}) {
        EXPECT_EQ(dlp({unknown, 9}, 2), (Words{unknown, 0xC880AFEF}));
    }
    EXPECT_EQ(dlp({0x000E0000}, 3), (Words{0x000E0080, 0, 0}));
    EXPECT_EQ(dlp({0x00100000}, 3), (Words{0x00100080, 0, 0}));
    // A command outside the table gets no reply. The handler is called directly so that its false
    // return can be seen.
    EXPECT_FALSE(svc::handle_dlp_request(host.machine(), host.sm->buffer(), 0x00110000));

    // Every guest state's code, and the pieces of a child one byte past a piece.
    server().child = svc::DlpChild{child_id, {}, 32'769};
    struct Case {
        DlpGuestState state;
        std::uint64_t offset;
        std::uint32_t code;
        std::uint32_t done;
    };
    // Started and Downloading share code 0x06 and differ in their progress only. A downloading
    // guest's finished pieces come from its offset: 32768 bytes are one piece. Ready and Begun
    // count as complete, 2 of 2, although their offset here is 0.
    const Case cases[] = {{DlpGuestState::WaitingForAccept, 0, 0x40, 0}, {DlpGuestState::Accepted, 0, 0x05, 0},
                          {DlpGuestState::Started, 0, 0x06, 0},          {DlpGuestState::Downloading, 32'768, 0x06, 1},
                          {DlpGuestState::Ready, 0, 0x07, 2},            {DlpGuestState::Begun, 0, 0x09, 2}};
    std::uint16_t node = 2;
    for (const Case& c : cases) {
        Bytes block(40, 0);
        block[0] = static_cast<std::uint8_t>(node);
        block[8] = 'N';
        // All six entries carry the one guest's address. That is enough because the commands below
        // find a guest by its node id.
        server().guests.push_back(svc::DlpGuest{node++, guest.mac, block, c.state, c.offset});
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::uint32_t id = 2 + static_cast<std::uint32_t>(i);
        // Bit 16 is set for a guest that has been accepted. The word is the node id, this bit and
        // the state code in the top byte: the downloading guest, node 5, reads 0x06010005, and the
        // one still waiting, node 2, reads 0x40000002.
        const std::uint32_t bit = cases[i].state == DlpGuestState::WaitingForAccept ? 0 : 1u << 16;
        EXPECT_EQ(dlp({0x000D0040, id}, 7), (Words{0x000D0180, 0, id | bit | (cases[i].code << 24), 2, cases[i].done, 0, 0}))
            << i;
    }
    // The reply's 40 bytes begin at word 2. The name starts at byte 8 of the stored node block but
    // at byte 12 of the reply, which is word 2 + 12 / 4 = 5.
    Words info = dlp({0x000C0040, 3}, 12);
    EXPECT_EQ(Words(info.begin(), info.begin() + 5), (Words{0x000C02C0, 0, 3, 0, 0}));
    EXPECT_EQ(info[5], std::uint32_t{'N'}) << "the nickname at byte 12";
    EXPECT_EQ(info[11], 3u) << "the node id as the last word";

    // The fill shows how far the command writes. It has room for two ids, so it writes 2 and 3 as
    // 16-bit values and leaves the rest at 0xEE, yet it reports all six guests.
    mem::write_bytes(host.sm->memory(), output_address, Bytes(12, 0xEE));
    EXPECT_EQ(dlp({0x000B0082, 2, 0x0000000C, output_address}, 5), (Words{0x000B0082, 0, 6, 0x0000000C, output_address}));
    EXPECT_EQ(host.sm->bytes(output_address, 6), (Bytes{2, 0, 3, 0, 0xEE, 0xEE}));

    // The passphrase is refused while the server is still in state 1. Node 6 is Ready and would be
    // the one to move on if the state were not checked.
    EXPECT_EQ(dlp({0x00080000, 1, 2, 3}, 2), (Words{0x00080040, 0xC8A0AFEA}));
    EXPECT_EQ(server().guests[4].state, DlpGuestState::Ready) << "nothing changes";
    // Finalize puts the server back to its default value, dropping the guests and the child that
    // were set by hand above.
    EXPECT_EQ(dlp({0x00020000}, 2), (Words{0x00020040, 0}));
    EXPECT_EQ(server(), svc::DlpServer{});
}

// Follows one guest through a refusal, a join under manual accept, its acceptance, a repeated join
// and its leaving.
TEST_F(DlpHost, JoiningAndLeaving) {
    initialize(2);
    auto refused = exchange(room::net::DlpJoin{Bytes(40, 1)});
    ASSERT_TRUE(refused && std::holds_alternative<room::net::DlpRefused>(*refused)) << "not accepting yet";
    EXPECT_TRUE(server().guests.empty());

    ASSERT_EQ(start_accepting(true), (Words{0x00050040, 0}));
    // With manual accept the join gets no answer, so this uses tell() and watches the list. An
    // exchange() would leave its reader waiting for a message that is not sent.
    tell(room::net::DlpJoin{Bytes(40, 1)}, [&] { return server().guests.size() == 1; });
    EXPECT_EQ(server().guests[0].state, DlpGuestState::WaitingForAccept);
    EXPECT_TRUE(logged("dlp: a guest joined as node 2"));
    // Whatever the join sent is queued before this mark.
    Bytes mark;
    ASSERT_TRUE(room::encode_net_message(room::net::DlpReady{}, mark));
    // The mark is sent through the host's own connection, so it lines up behind the machine's
    // messages. Had the join been answered already, that DlpTaken would be read first.
    host.connection.sender.send(room::member::Forward{guest.mac, mark});
    auto first = next_dlp();
    ASSERT_TRUE(first && std::holds_alternative<room::net::DlpReady>(*first)) << "no DlpTaken before AcceptGuest";
    // The same command failed for an unlisted node in TheCommandTable. For a listed guest that
    // waits, it sets Accepted and sends DlpTaken with the node id.
    EXPECT_EQ(dlp({0x00090040, 2}, 2), (Words{0x00090040, 0}));
    auto taken = next_dlp();
    ASSERT_TRUE(taken && std::holds_alternative<room::net::DlpTaken>(*taken));
    EXPECT_EQ(std::get<room::net::DlpTaken>(*taken).node_id, 2);
    EXPECT_EQ(server().guests[0].state, DlpGuestState::Accepted);

    // A second join from a listed guest is told its id again.
    auto again = exchange(room::net::DlpJoin{Bytes(40, 1)});
    ASSERT_TRUE(again && std::holds_alternative<room::net::DlpTaken>(*again));
    EXPECT_EQ(std::get<room::net::DlpTaken>(*again).node_id, 2);
    EXPECT_EQ(server().guests.size(), 1u);

    tell(room::net::DlpLeave{}, [&] { return server().guests.empty(); });
}

// No dlp_child_path is set, so the host knows the child from the card but has no bytes to send. A
// guest that needs it is refused and dropped, and one that has it already becomes Ready.
TEST_F(DlpHost, WithoutTheDecryptedChildOnlyGuestsThatHaveItStay) {
    put_card(host.machine(), cartridge({{"CHILD.CiA", child_cia()}}));
    initialize();
    start_accepting();
    RawMember second = RawMember::join(room_host, "Second");
    tell(room::net::DlpJoin{Bytes(40, 1)}, [&] { return server().guests.size() == 1; });
    ASSERT_TRUE(second.send(host.mac(), room::net::DlpJoin{Bytes(40, 2)}));
    ASSERT_TRUE(pump_until(host, [&] { return server().guests.size() == 2; }));
    EXPECT_EQ(dlp({0x00070000}, 2), (Words{0x00070040, 0}));
    // State 6 lasts while a listed guest has yet to say whether it needs the child. State 7 means
    // pieces are going out, and 8 that each remaining guest is ready or that none is left.
    EXPECT_EQ(server().state, 6);
    ASSERT_TRUE(second.send(host.mac(), room::net::DlpNeed{false}));
    // The two needs travel over separate connections and can be handled in either order. The
    // condition therefore waits for both effects, one guest gone and the other Ready.
    tell(room::net::DlpNeed{true}, [&] { return server().guests.size() == 1 && server().guests[0].state == DlpGuestState::Ready; });
    EXPECT_EQ(server().guests[0].mac, second.mac);
    EXPECT_EQ(server().state, 8);
    EXPECT_TRUE(next_of<room::net::DlpRefused>());
}

// A decrypted child that cannot be read, or that is larger than a guest
// takes, is never sent: the guests that need it are turned away, and the
// next need reads the file again.
TEST_F(DlpHost, AChildFileThatCannotBeSentTurnsItsGuestsAway) {
    const auto path = write_child(1000);
    struct Case {
        const char* what;
        std::optional<std::uintmax_t> size;  // none: no file
        std::string cause;                   // empty: the system's
    };
    // A size of 0 puts something in place that is no file: a FIFO, which
    // must not block the emulation, or a link to a device without end.
    const Case cases[] = {{"missing", std::nullopt, ""},
                          {"too large", svc::dlp_max_child_size + 1, "it is larger than 64 MiB"},
                          {"a FIFO", 0, "not a regular file"},
                          {"a link to /dev/zero", 0, "not a regular file"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's entry has to go first, because mkfifo and create_symlink fail on an
        // existing name. For a link this removes the link, not its target.
        std::filesystem::remove(path);
        // An empty optional does not equal 0, so the missing file passes both branches and nothing
        // is created for it.
        if (c.size == 0u) {
            if (std::string_view(c.what) == "a FIFO") {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else {
                std::filesystem::create_symlink("/dev/zero", path);
            }
        } else if (c.size) {
            ASSERT_TRUE(platform::write_file_atomic(path, Bytes{1}));
            // Growing a one-byte file gives it the wanted size without the test having to build 64
            // MiB in memory. The added bytes read as zeros.
            std::filesystem::resize_file(path, *c.size);
        }
        // The new machine comes after the file is in place and has no failure on record, so each
        // case gets its own single warning.
        attach(path);
        testkit::LogCapture warnings{"warn"};
        EXPECT_EQ(svc::dlp_child_bytes(host.machine()), nullptr);
        auto lines = warnings.messages("orvane_core::services::dlp");
        ASSERT_EQ(lines.size(), 1u);
        const std::string start = fmt::format("dlp: could not read the decrypted child {}, ", path.string());
        EXPECT_TRUE(lines[0].starts_with(start)) << lines[0];
        if (!c.cause.empty()) EXPECT_EQ(lines[0], start + c.cause);
        // Any member can repeat its need; a file that stays unreadable is
        // reported once, not at every read.
        EXPECT_EQ(svc::dlp_child_bytes(host.machine()), nullptr);
        EXPECT_EQ(warnings.messages("orvane_core::services::dlp").size(), 1u);

        initialize();
        start_accepting();
        tell(room::net::DlpJoin{Bytes(40, 1)}, [&] { return server().guests.size() == 1; });
        dlp({0x00070000}, 2);
        tell(room::net::DlpNeed{true}, [&] { return server().guests.empty(); });
        EXPECT_EQ(server().state, 8);
        EXPECT_TRUE(next_of<room::net::DlpRefused>());
    }

    // Read again once the file is there, up to the size a guest takes.
    ASSERT_TRUE(platform::write_file_atomic(path, Bytes{1}));
    // The limit is inclusive: exactly dlp_max_child_size is read, while one byte more was refused
    // above. This machine already failed on the path twice, which shows that a failure is not
    // kept, whereas a successful read is: the second call returns the same pointer.
    std::filesystem::resize_file(path, svc::dlp_max_child_size);
    auto bytes = svc::dlp_child_bytes(host.machine());
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->size(), svc::dlp_max_child_size);
    EXPECT_EQ(svc::dlp_child_bytes(host.machine()), bytes) << "read once";
}

// Without guests nothing is waited for: distribution is done at once and the
// passphrase is handed to nobody.
TEST_F(DlpHost, WithoutGuestsDistributionEndsAtOnce) {
    initialize(1);
    // State 6 is skipped, since there is no guest whose need could be waited for.
    EXPECT_EQ(dlp({0x00070000}, 2), (Words{0x00070040, 0}));
    EXPECT_EQ(server().state, 8);
    EXPECT_EQ(dlp({0x00080000, 0, 0, 0}, 2), (Words{0x00080040, 0}));
    EXPECT_EQ(server().state, 9);
}

TEST_F(DlpHost, SendsTheChildInPiecesThenThePassphrase) {
    // At 32768 bytes a piece this makes ten pieces: nine full ones, 294912 bytes, and a last one
    // of 5088. Eight go out in one pump, so the transfer needs more than one and the guest can be
    // seen in the middle of it.
    const std::size_t size = 300'000;
    attach(write_child(size));
    // The card and the file play separate parts. The offer's title id comes from the card's child,
    // while the bytes that are sent come from the file at dlp_child_path.
    put_card(host.machine(), cartridge({{"CHILD.CiA", child_cia()}}));
    initialize();
    start_accepting();
    host.pump();
    auto offer = guest.receive();  // the first message the guest sees is the offer
    ASSERT_TRUE(offer && std::holds_alternative<room::net::DlpOffer>(*offer));
    const room::Offer& o = std::get<room::net::DlpOffer>(*offer).offer;
    EXPECT_EQ(o.child, child_id);
    EXPECT_EQ(o.most, 4);
    EXPECT_TRUE(o.sends_child);
    EXPECT_EQ(server().next_offer, host.machine().ticks + svc::dlp_offer_period);

    tell(room::net::DlpJoin{Bytes(40, 1)}, [&] { return server().guests.size() == 1; });
    dlp({0x00070000}, 2);
    ASSERT_TRUE(guest.send(host.mac(), room::net::DlpNeed{true}));
    ASSERT_TRUE(pump_until(host, [&] { return server().guests[0].state == DlpGuestState::Downloading; }));
    EXPECT_EQ(server().state, 7);
    EXPECT_EQ(server().guests[0].offset, 8 * svc::dlp_piece_size) << "eight pieces in the pump that took the need";

    Bytes received;
    // The limit ends the test if pieces stop coming. Messages that are not pieces are passed over,
    // and each piece must start where the last one ended.
    for (int i = 0; i < 1000 && received.size() < size; ++i) {
        host.pump();
        auto message = next_dlp();
        if (!message || !std::holds_alternative<room::net::DlpPiece>(*message)) continue;
        const auto& piece = std::get<room::net::DlpPiece>(*message);
        ASSERT_EQ(piece.offset, received.size());
        ASSERT_EQ(piece.total, size);
        received.insert(received.end(), piece.data.begin(), piece.data.end());
    }
    EXPECT_EQ(received, platform::read_file(*host.machine().config.dlp_child_path).value());
    tell(room::net::DlpReady{}, [&] { return server().guests[0].state == DlpGuestState::Ready; });
    EXPECT_EQ(server().state, 8);

    // A zero byte inside is part of the nine.
    EXPECT_EQ(dlp({0x00080000, 0x44434241, 0x48004645, 0x4C4B4A49}, 2), (Words{0x00080040, 0}));
    EXPECT_EQ(server().state, 9);
    EXPECT_TRUE(logged("dlp: the guests have the passphrase, the game begins"));
    auto begin = next_of<room::net::DlpBegin>();
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->passphrase, (Bytes{'A', 'B', 'C', 'D', 'E', 'F', 0, 'H', 'I'}));
}

// A link whose channel nobody drains: what waits there stays bounded, and
// the pieces that could not be queued follow once it drained.
TEST_F(DlpHost, PiecesWaitForTheRoomToDrain) {
    // 3 MiB are 96 pieces.
    const std::size_t size = 3 << 20;
    attach(write_child(size));
    auto channel = std::make_shared<room::SendChannel>();
    // This link leads to a channel held by the test and not to a room, so no guest message can
    // arrive over it. The server is therefore put straight into state 7 with a guest at offset 0.
    host.machine().room_link = room::RoomLink{room::RoomSender(channel), std::make_shared<room::RoomShared>()};
    server().state = 7;
    server().most = 4;
    server().guests = {svc::DlpGuest{2, guest.mac, Bytes(40, 1), DlpGuestState::Downloading, 0}};

    Bytes received;
    for (int round = 0; round < 200 && received.size() < size; ++round) {
        // Ten pumps could queue up to 80 pieces, at eight a pump, if nothing held them back.
        for (int i = 0; i < 10; ++i) host.pump();
        // The bound allows for one piece beyond the backlog and 64 bytes on top of that.
        EXPECT_LE(channel->queued_bytes(), svc::dlp_send_backlog + svc::dlp_piece_size + 64);
        while (channel->queued_bytes() > 0) {
            auto message = channel->pop();
            ASSERT_TRUE(message);
            auto* forward = std::get_if<room::member::Forward>(&*message);
            ASSERT_NE(forward, nullptr);
            auto decoded = room::decode_net_message(forward->payload);
            ASSERT_TRUE(decoded);
            auto* piece = std::get_if<room::net::DlpPiece>(&*decoded);
            ASSERT_NE(piece, nullptr);
            ASSERT_EQ(piece->offset, received.size()) << "contiguous, none lost";
            received.insert(received.end(), piece->data.begin(), piece->data.end());
        }
        // The offset moves when a piece is queued, not when the guest confirms it. If it also
        // moved for a piece that was held back, a gap would show up in the next round.
        EXPECT_EQ(server().guests[0].offset, received.size()) << "the offset follows what was queued";
    }
    EXPECT_EQ(received, platform::read_file(*host.machine().config.dlp_child_path).value());
}

// A room host that reads the host's frames slowly, a few between pumps, and
// answers for a guest: the pieces wait in the link rather than overflow it,
// and every one arrives, in order.
TEST_F(DlpHost, ASlowRoomHoldsPiecesBackAndLosesNone) {
    const std::size_t size = 3 << 20;
    attach(write_child(size));
    room_test::RawRoomHost slow;
    ASSERT_TRUE(slow.narrow_buffers());
    const room::MacAddress host_mac{{0x02, 0x4F, 0x52, 0, 0, 1}};
    const room::MacAddress guest_mac{{0x02, 0x4F, 0x52, 0, 0, 2}};
    host.connection = slow.admit("Host", host_mac, {{"Guest", guest_mac, ""}});
    ASSERT_TRUE(host.connection.shared);
    // The link made by attach still belongs to the fixture's own room, so it has to be replaced by
    // hand after the connection is. No real guest exists in this room: the test sends the join and
    // the need in its name.
    host.machine().room_link = room::room_clear_received(host.connection);

    initialize();
    start_accepting();
    ASSERT_TRUE(slow.forward(guest_mac, room::net::DlpJoin{Bytes(40, 1)}));
    ASSERT_TRUE(pump_until(host, [&] { return server().guests.size() == 1; }));
    dlp({0x00070000}, 2);
    ASSERT_TRUE(slow.forward(guest_mac, room::net::DlpNeed{true}));
    ASSERT_TRUE(pump_until(host, [&] { return server().state == 7; }));

    const auto& link = *host.machine().room_link;
    const std::size_t bound = svc::dlp_send_backlog + svc::dlp_piece_size + 64;
    std::size_t most_queued = 0;
    Bytes received;
    for (int pump = 0; pump < 4000 && received.size() < size; ++pump) {
        // Two frames a pump against the host's eight pieces.
        for (int frame = 0; frame < 2 && received.size() < size; ++frame) {
            auto message = slow.receive();
            ASSERT_TRUE(message) << message.error().message;
            auto* forward = std::get_if<room::member::Forward>(&*message);
            // A frame that is not for the guest, or that carries no piece, still uses up one of
            // the two reads.
            if (forward == nullptr || forward->to != guest_mac) continue;
            auto decoded = room::decode_net_message(forward->payload);
            ASSERT_TRUE(decoded);
            auto* piece = std::get_if<room::net::DlpPiece>(&*decoded);
            if (piece == nullptr) continue;
            ASSERT_EQ(piece->offset, received.size()) << "contiguous, none lost";
            ASSERT_EQ(piece->total, size);
            received.insert(received.end(), piece->data.begin(), piece->data.end());
        }
        host.pump();
        most_queued = std::max(most_queued, link.queued_bytes());
        ASSERT_LE(link.queued_bytes(), bound) << "pump " << pump;
    }
    // Without this the test could pass with a room that kept up, and the bound above would prove
    // nothing.
    EXPECT_GT(most_queued, svc::dlp_send_backlog - 2 * svc::dlp_piece_size)
        << "the room fell behind far enough to hold pieces back";
    EXPECT_EQ(received, platform::read_file(*host.machine().config.dlp_child_path).value());
    EXPECT_EQ(server().guests[0].offset, size);
}

TEST(DlpRecord, WritesAndReadsTheServer) {
    namespace st = orvane_core::state;
    Bytes empty;
    st::Encoder empty_encoder(empty);
    st::write_dlp_server(empty_encoder, svc::DlpServer{});
    // Three bytes are the state, the guest limit and the accept mode, and one is the number of
    // guests. The other two stand for the absent child and the zero next_offer.
    EXPECT_EQ(empty, (Bytes{0, 0, 0, 0, 0, 0}));

    svc::DlpServer server;
    server.state = 7;
    server.most = 4;
    server.manual_accept = true;
    server.guests = {svc::DlpGuest{2, room::MacAddress{{2, 0x4F, 0x52, 0, 0, 9}}, Bytes(40, 3),
                                   DlpGuestState::Downloading, 98'304}};
    server.child = svc::DlpChild{child_id, Bytes{1, 2}, 400'000};
    server.next_offer = 12345;
    // Set so that the test can show it is left out of the record. The original drops it again
    // before the comparison, since the server that was read has none.
    server.child_bytes = std::make_shared<const Bytes>(Bytes{9});
    Bytes bytes;
    st::Encoder encoder(bytes);
    st::write_dlp_server(encoder, server);
    st::Decoder decoder(bytes);
    auto read = st::read_dlp_server(decoder);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->child_bytes) << "read again on demand";
    server.child_bytes.reset();
    EXPECT_EQ(*read, server);

    // The guest's state is the byte after its node block.
    const std::size_t state_at = 3 + 1 + 1 + 6 + 1 + 40;
    ASSERT_EQ(bytes[state_at], 3);
    // 3 is Downloading. The six states take 0 to 5, so 6 is the first value that names none, and
    // the reader must refuse it instead of storing it.
    bytes[state_at] = 6;
    st::Decoder damaged(bytes);
    auto refused = st::read_dlp_server(damaged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), st::EncodingError::ReadRefused);
}

TEST_F(DlpHost, ARestoredServerResumesAtTheSavedOffset) {
    attach(write_child(200'000));
    svc::DlpServer saved;
    saved.state = 7;
    saved.most = 4;
    // Five pieces are 163840 bytes, which leaves 36160: one full piece and one of 3392. Both fit
    // in a single pump, so the offset reaches 200000 below.
    saved.guests = {svc::DlpGuest{2, guest.mac, Bytes(40, 1), DlpGuestState::Downloading, 5 * svc::dlp_piece_size}};
    saved.child = svc::DlpChild{child_id, {}, 200'000};
    Bytes bytes;
    orvane_core::state::Encoder encoder(bytes);
    orvane_core::state::write_dlp_server(encoder, saved);
    orvane_core::state::Decoder decoder(bytes);
    // The record holds no child bytes, so the pump has to read the file again before it can go on.
    host.machine().dlp = orvane_core::state::read_dlp_server(decoder).value();
    host.pump();
    auto message = next_dlp();
    ASSERT_TRUE(message && std::holds_alternative<room::net::DlpPiece>(*message));
    EXPECT_EQ(std::get<room::net::DlpPiece>(*message).offset, 5 * svc::dlp_piece_size);
    EXPECT_EQ(server().guests[0].offset, 200'000u) << "the last pieces";
}

}  // namespace
