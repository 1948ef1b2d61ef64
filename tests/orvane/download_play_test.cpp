// Download Play from one end to the other, in one process: a host machine on
// a synthetic cartridge whose partition 2 carries the guest toolchain's child
// CIA, and the Download Play guest, both members of one loopback room; the
// bytes the guest receives are written to a file and booted on a second
// machine through the boot tests' shell.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../orvane-core/boot_shell_fake.h"
#include "../orvane-core/dlp_fixture.h"
#include "../orvane-core/uds_fixture.h"
#include "build_paths.h"
#include "orvane/download_guest.h"
#include "orvane_core/frame.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/services/dlp.h"
#include "platform/file.h"
#include "testkit/smdh_builder.h"

#ifdef ORVANE_DLP_CHILD_CIA
namespace {

using namespace uds_test;
using svc::DlpGuestState;
namespace net = orvane_core::room::net;

// The English short title of an SMDH the test kit's builder wrote.
std::optional<orvane_core::loader::SmdhTitles> read_title(std::span<const std::uint8_t> smdh) {
    constexpr std::size_t at = 8 + 0x200 * testkit::smdh_english;
    if (smdh.size() != testkit::smdh_bytes) return std::nullopt;
    std::string title;
    for (std::size_t i = at; i + 1 < at + 0x80 && (smdh[i] != 0 || smdh[i + 1] != 0); i += 2) {
        title.push_back(static_cast<char>(smdh[i]));
    }
    return orvane_core::loader::SmdhTitles{title, "", ""};
}

struct DownloadPlay : ::testing::Test {
    testkit::LogCapture log{"info"};
    testkit::TempDir dir;
    room::RoomHost room_host = room_test::open_room("R", "", 32);
    Console host;
    room::RoomConnection guest_connection = room_test::join(room_host, "Guest");
    testkit::FakeClock clock;
    orvane::DownloadGuest guest = orvane::new_download_guest(room::room_clear_received(guest_connection), clock);

    void SetUp() override {
        core::MachineConfig config = core::default_machine_config();
        config.dlp_child_path = ORVANE_DLP_CHILD_CIA;
        host.sm = std::make_unique<ServiceMachine>(std::move(config));
        host.connection = room_test::join(room_host, "Host");
        ASSERT_TRUE(host.connection.shared && guest_connection.shared);
        host.machine().room_link = room::room_clear_received(host.connection);
    }
    Words dlp(const Words& request, std::uint32_t count) { return host.ask(request, count, "dlp:SRVR"); }
    svc::DlpServer& server() { return host.machine().dlp; }
    const orvane::DownloadState& session() { return guest.session.value().state; }
    // Polls the guest without moving the host's time.
    bool guest_until(const std::function<bool()>& condition) {
        return room_test::eventually([&] {
            orvane::dlp_guest_poll(guest);
            return condition();
        });
    }
    // A device tick of the host, then the guest's poll, until it holds.
    bool both_until(const std::function<bool()>& condition) {
        return room_test::eventually([&] {
            host.pump();
            orvane::dlp_guest_poll(guest);
            return condition();
        });
    }
    std::uint64_t received() { return guest.session.value().child.size(); }
};

TEST_F(DownloadPlay, TheChildOnTheHostsCardBootsOnTheGuest) {
    const Bytes child = platform::read_file(ORVANE_DLP_CHILD_CIA).value();
    ASSERT_GT(child.size(), 8 * svc::dlp_piece_size) << "more than one pump's pieces";
    dlp_test::put_card(host.machine(), dlp_test::cartridge({{"CHILD.CiA", child}}));
    ASSERT_EQ(dlp({0x00010083, 0, 4}, 2), (Words{0x00010040, 0}));
    EXPECT_TRUE(log.contains(fmt::format("dlp: the card's child is 00040001000F1A20, {} KiB", child.size() / 1024)));
    ASSERT_EQ(dlp({0x00050080, 0, 1}, 2), (Words{0x00050040, 0}));

    // The offer, within one emulated second of the host's.
    for (std::uint64_t ticks = 0; ticks < svc::dlp_offer_period; ticks += core::device_ticks) host.pump();
    ASSERT_TRUE(guest_until([&] { return !guest.offers.empty(); }));
    auto items = orvane::list_download_offers(guest.offers, {}, room::room_member_snapshot(*guest_connection.shared),
                                              read_title);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "dlp-child");
    EXPECT_EQ(items[0].host, "Host");
    EXPECT_EQ(items[0].child, dlp_test::child_id);
    EXPECT_FALSE(items[0].note) << "the host sends the child";

    orvane::dlp_guest_join(guest, host.mac(), room::make_node_info(1, "Guest"), false);
    ASSERT_TRUE(both_until([&] { return std::holds_alternative<orvane::download::Joined>(session()); }));
    ASSERT_EQ(server().guests.size(), 1u);

    // The start: the guest answers that it needs the child, and the pump
    // that takes the answer sends the first eight pieces.
    ASSERT_EQ(dlp({0x00070000}, 2), (Words{0x00070040, 0}));
    ASSERT_TRUE(both_until([&] { return server().guests[0].state == DlpGuestState::Downloading; }));
    EXPECT_EQ(server().state, 7);
    const std::uint64_t pump_bytes = 8 * svc::dlp_piece_size;
    for (std::uint64_t sent = pump_bytes;; sent = std::min<std::uint64_t>(sent + pump_bytes, child.size())) {
        ASSERT_EQ(server().guests[0].offset, sent) << "eight pieces a pump";
        ASSERT_TRUE(guest_until([&] { return received() == sent; })) << sent;
        if (sent == child.size()) break;
        host.pump();
    }
    ASSERT_TRUE(std::holds_alternative<orvane::download::Ready>(session()));
    ASSERT_TRUE(both_until([&] { return server().guests[0].state == DlpGuestState::Ready; })) << "DlpReady";
    EXPECT_EQ(server().state, 8);

    ASSERT_EQ(dlp({0x00080000, 0x44434241, 0x48474645, 0x4C4B4A49}, 2), (Words{0x00080040, 0}));
    ASSERT_TRUE(guest_until([&] { return std::holds_alternative<orvane::download::Starting>(session()); }));
    auto starting = std::get<orvane::download::Starting>(session());
    EXPECT_EQ(starting.passphrase, (std::array<std::uint8_t, 10>{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 0}));
    EXPECT_EQ(starting.host, host.mac());
    ASSERT_TRUE(starting.child);
    ASSERT_EQ(*starting.child, child);

    // The shell's part: the bytes on disk, booted on a machine of their own.
    const auto path = dir.path() / fmt::format("{:016X}.cia", dlp_test::child_id);
    ASSERT_TRUE(platform::write_file_atomic(path, *starting.child));
    testkit::TempDir data;
    boot_test::FakeShell shell;
    shell.config.data_folder = data.path();
    auto booted = orvane_core::loader::boot_title(shell, path);
    ASSERT_TRUE(booted) << booted.error().message;
    core::Machine& booted_machine = shell.machine();
    EXPECT_EQ(booted_machine.kernel.program_id, dlp_test::child_id);
    for (int frame = 0; frame < 10 && !log.contains("[guest] dlp-child: start"); ++frame) {
        ASSERT_EQ(core::run_frame(booted_machine), core::FrameOutcome::Completed) << "frame " << frame;
    }
    EXPECT_TRUE(log.contains("[guest] dlp-child: start 0x00000001"));
}

}  // namespace
#endif
