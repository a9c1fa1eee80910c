// The runner as a user meets it: whole boots of the firmware binary.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sim/runner/serial_console.h"

namespace {

struct SimRun {
    std::string output;  // standard output: the device's serial port
    std::string errors;  // standard error: the runner's own lines
    int exit_status = -1;
};

std::string read_all(std::FILE *file) {
    std::string text;
    std::array<char, 4096> chunk;
    for(std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
        text.append(chunk.data(), got);
    }
    return text;
}

SimRun run_sim_as_given(const std::string &arguments) {
    SimRun run;
    const std::filesystem::path errors =
        std::filesystem::path(testing::TempDir()) / ("runner_stderr_" + std::to_string(getpid()));
    const std::string command =
        std::string(KELMORA_SIM_BINARY) + " " + arguments + " 2>" + errors.string();
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    run.output = read_all(pipe);
    const int status = pclose(pipe);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if(FILE *file = std::fopen(errors.c_str(), "r")) {
        run.errors = read_all(file);
        std::fclose(file);
    }
    std::filesystem::remove(errors);
    return run;
}

// The power service polls its charger every second, so a boot never runs
// out of things to do; it ends once the log has been silent long enough.
SimRun run_sim(const std::string &arguments) {
    const std::string limited =
        arguments.find("--idle-exit") == std::string::npos ? arguments + " --idle-exit 1000" : arguments;
    return run_sim_as_given(limited);
}

TEST(Runner, boot_logs_start_up_and_ends_once_the_log_is_silent) {
    const SimRun run = run_sim("--color always");
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_NE(run.output.find("[I][Kelmora] \x1b[0m\r\n\tFirmware version:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[Kelmora] \x1b[0mBoot mode 0\r\n"), std::string::npos);
    EXPECT_NE(run.output.find("[SvcStartup] \x1b[0mStarting 5 services\r\n"), std::string::npos);
    EXPECT_NE(run.output.find("[Power] \x1b[0mRunning event loop\r\n"), std::string::npos);
    EXPECT_NE(run.output.find("[SvcStartup] \x1b[0mRunning 1 startup hooks\r\n"), std::string::npos);
    EXPECT_NE(run.output.find("[Kelmora] \x1b[0mStartup complete\r\n"), std::string::npos);
    // The polls go on, but the idle exit counts from the last byte logged.
    const std::size_t last_line = run.output.rfind("\r\n", run.output.size() - 3);
    const std::uint64_t last_logged = std::stoull(run.output.substr(last_line + 2));
    const std::size_t at = run.errors.find("kelmora-sim: idle at ");
    ASSERT_NE(at, std::string::npos) << run.errors;
    const std::uint64_t ended = std::stoull(run.errors.substr(at + 21));
    EXPECT_GE(ended, last_logged + 1000);
    EXPECT_LT(ended, last_logged + 1010);
}

TEST(Runner, standard_output_is_the_serial_port_alone_and_the_same_on_every_run) {
    const SimRun first = run_sim("");
    const SimRun second = run_sim("");
    EXPECT_FALSE(first.output.empty());
    EXPECT_EQ(first.output, second.output);
    EXPECT_EQ(first.output.find("kelmora-sim:"), std::string::npos);
    EXPECT_NE(first.errors.find("kelmora-sim: idle"), std::string::npos);
}

TEST(Runner, colours_are_kept_only_when_asked_for_or_on_a_terminal) {
    EXPECT_NE(run_sim("--color always").output.find('\x1b'), std::string::npos);
    for(const char *arguments : {"--color never", "--color auto", ""}) {
        const SimRun run = run_sim(arguments);
        EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << arguments;
        EXPECT_NE(run.output.find("[I][Kelmora] Startup complete\r\n"), std::string::npos) << arguments;
    }
}

TEST(Runner, boot_mode_option_reaches_the_firmware) {
    const SimRun run = run_sim("--boot-mode update");
    EXPECT_NE(run.output.find("Boot mode 1\r\n"), std::string::npos) << run.output;
}

TEST(Runner, state_folder_keeps_the_non_volatile_record_between_boots) {
    char folder[] = "/tmp/kelmora-state-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string state = std::string("--state ") + folder;
    const SimRun fresh = run_sim(state);
    EXPECT_NE(fresh.output.find("[QuorHalNvm] Data was reset\r\n"), std::string::npos) << fresh.output;
    run_sim(state + " --boot-mode update");
    const SimRun again = run_sim(state);
    EXPECT_EQ(again.output.find("Data was reset"), std::string::npos) << again.output;
    EXPECT_NE(again.output.find("Boot mode 1\r\n"), std::string::npos);
    std::filesystem::remove_all(folder);
}

TEST(Runner, a_state_folder_that_cannot_be_written_fails_before_the_boot) {
    const SimRun run = run_sim("--state /proc/kelmora-state");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.errors.find("kelmora-sim: --state: cannot make the state folder /proc/kelmora-state"),
              std::string::npos)
        << run.errors;
    EXPECT_TRUE(run.output.empty());
}

TEST(Runner, frames_option_writes_each_panels_pictures_and_its_run) {
    char folder[] = "/tmp/kelmora-frames-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::filesystem::path pictures = std::filesystem::path(folder) / "pictures";
    const SimRun run = run_sim("--frames " + pictures.string());
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    std::size_t back_stills = 0;
    for(const auto &entry : std::filesystem::directory_iterator(pictures)) {
        const std::string name = entry.path().filename().string();
        if(name.starts_with("back_") && name.ends_with("ms.png")) back_stills++;
    }
    EXPECT_GT(back_stills, 0u) << "the back panel comes on at start-up";
    EXPECT_TRUE(std::filesystem::exists(pictures / "back_run.png"));
    EXPECT_TRUE(std::filesystem::exists(pictures / "front_run.png")) << "dark all along: no battery";
    std::filesystem::remove_all(folder);

    const SimRun refused = run_sim("--frames /proc/kelmora-frames");
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.errors.find("kelmora-sim: --frames: cannot make the folder /proc/kelmora-frames"),
              std::string::npos)
        << refused.errors;
}

TEST(Runner, time_limit_ends_the_run_with_its_own_status) {
    // The boot takes about 19 ms; a huge idle exit must not wrap round to nothing.
    for(const char *idle_exit : {"0", "9223372036854775807"}) {
        const SimRun run = run_sim(std::string("--max-time 10 --idle-exit ") + idle_exit);
        EXPECT_EQ(run.exit_status, 5) << idle_exit;
        EXPECT_NE(run.errors.find("kelmora-sim: time limit at 10 ms"), std::string::npos) << run.errors;
    }
}

TEST(Runner, a_card_image_is_made_sparse_when_missing_and_used_as_it_is_afterwards) {
    char folder[] = "/tmp/kelmora-card-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string image = std::string(folder) + "/card.img";
    const SimRun made = run_sim("--card " + image + " --card-size 32G --power-cut card-write:1");
    // Nothing in today's boot writes the card, so nothing is cut.
    EXPECT_EQ(made.exit_status, 0) << made.errors;
    EXPECT_NE(made.output.find("[QuorHalSDMMC] Init OK\r\n"), std::string::npos) << made.output;
    struct stat status {};
    ASSERT_EQ(stat(image.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, std::int64_t{32} << 30);
    EXPECT_LT(status.st_blocks * 512, 1 << 20);  // sparse: next to nothing on the disk
    EXPECT_EQ(run_sim("--card " + image).exit_status, 0);

    const SimRun resized = run_sim("--card " + image + " --card-size 1G");
    EXPECT_EQ(resized.exit_status, 1);
    EXPECT_NE(resized.errors.find("kelmora-sim: --card: the card image " + image +
                                  " holds 34359738368 bytes, not the 1073741824 of --card-size"),
              std::string::npos)
        << resized.errors;
    const SimRun missing = run_sim("--card " + std::string(folder) + "/none.img");
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.errors.find("no card image " + std::string(folder) + "/none.img (--card-size makes one)"),
              std::string::npos)
        << missing.errors;
    EXPECT_TRUE(missing.output.empty());
    std::filesystem::remove_all(folder);
}

TEST(Runner, a_power_cut_at_a_time_ends_the_run_there_and_keeps_the_state) {
    char folder[] = "/tmp/kelmora-cut-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const SimRun run = run_sim(std::string("--power-cut time:40 --state ") + folder);
    EXPECT_EQ(run.exit_status, 6) << run.errors;
    EXPECT_NE(run.errors.find("kelmora-sim: power cut: time at 40 ms of virtual time"), std::string::npos)
        << run.errors;
    EXPECT_FALSE(std::filesystem::is_empty(folder)) << "the state is saved at the cut";
    std::filesystem::remove_all(folder);
}

TEST(Runner, bad_options_are_refused_with_the_usage) {
    for(const char *arguments :
         {"--boot-mode sideways", "--color sometimes", "--max-time soon", "--card x --card-size 3K",
          "--card x --card-size 3T", "--card-size 1G", "--card x --card-fault late", "--card-fault write-protect",
          "--power-cut card-write:0", "--power-cut flash-write:2", "--power-cut card-write",
          "--power-cut time:0"}) {
        const SimRun run = run_sim(arguments);
        EXPECT_EQ(run.exit_status, 2) << arguments;
        EXPECT_NE(run.errors.find("Usage: kelmora-sim"), std::string::npos) << arguments;
    }
    EXPECT_NE(run_sim("--boot-mode sideways").errors.find("--boot-mode takes normal or update: sideways"),
              std::string::npos);
    const SimRun help = run_sim("-h");
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.output.find("Usage: kelmora-sim"), std::string::npos);
}

TEST(Runner, a_pd_source_on_the_usb_port_gets_its_contract_sequence) {
    const SimRun run = run_sim("--color never --usb pd:5V3A,9V3A,15V3A,pps:3.3-11V3A --idle-exit 0 --max-time 3000");
    EXPECT_EQ(run.exit_status, 5) << run.errors;
    const std::vector<std::string> lines = {
        "[I][Power] Initializing USB PD", "[I][Power] USB PD Mode: 5.000V 3.000A",
        "[I][Power] PD Capabilities: 4 (default 3.000A)", "[I][Power] [1] fixed 5.000V 3.000A",
        "[I][Power] [2] fixed 9.000V 3.000A", "[I][Power] [3] fixed 15.000V 3.000A",
        "[I][Power] [4] PPS 3.300-11.000V 3.000A", "[I][Power] USB PD Mode: 9.000V 3.000A"};
    std::size_t at = 0;
    for(const std::string &line : lines) {
        at = run.output.find(line + "\r\n", at);
        ASSERT_NE(at, std::string::npos) << line << " in order in\n" << run.output;
    }
}

TEST(Runner, the_cable_comes_out_and_goes_back_at_the_times_given) {
    const SimRun run =
        run_sim("--color never --usb pd:5V3A,9V2A --unplug 3000 --replug 4000 --max-time 6500");
    std::vector<std::size_t> modes;
    for(std::size_t at = run.output.find("USB PD Mode: "); at != std::string::npos;
        at = run.output.find("USB PD Mode: ", at + 1)) {
        modes.push_back(at);
    }
    std::vector<std::string> seen;
    for(std::size_t at : modes) seen.push_back(run.output.substr(at + 13, run.output.find('\r', at) - at - 13));
    EXPECT_EQ(seen, (std::vector<std::string>{"5.000V 3.000A", "5.000V 3.000A", "9.000V 2.000A", "5.000V 0.500A",
                                              "5.000V 3.000A", "5.000V 3.000A", "9.000V 2.000A"}))
        << run.output;
}

TEST(Runner, battery_scenarios_are_built_in_or_read_from_a_file) {
    EXPECT_NE(run_sim("--color never --battery absent").output.find("[I][Power] Battery is not present\r\n"),
              std::string::npos);
    const std::filesystem::path file = std::filesystem::path(testing::TempDir()) /
                                       ("battery_" + std::to_string(getpid()) + ".txt");
    {
        std::FILE *out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs("# gone, then back\n0 battery=absent\n1200 battery=present\n", out);
        std::fclose(out);
    }
    const SimRun run = run_sim("--color never --battery " + file.string() + " --idle-exit 0 --max-time 2500");
    EXPECT_NE(run.output.find("[I][Power] Battery is not present\r\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[I][Power] Battery is ready\r\n"), std::string::npos) << run.output;
    std::filesystem::remove(file);
}

TEST(Runner, bad_power_options_are_refused) {
    const std::pair<const char *, const char *> cases[] = {
        {"--usb typec-900", "--usb: expected none, typec-500"},
        {"--usb pd:5V3A,12Q", "--usb: bad supply '12Q'"},
        {"--battery /nonexistent/scenario", "--battery takes absent, low, charging, full or a scenario file"},
        {"--replug 100", "--replug needs --usb"},
        {"--unplug later", "--unplug takes a whole number of milliseconds"},
    };
    for(const auto &[arguments, problem] : cases) {
        const SimRun run = run_sim(arguments);
        EXPECT_EQ(run.exit_status, 2) << arguments;
        EXPECT_NE(run.errors.find(problem), std::string::npos) << arguments << ": " << run.errors;
    }
}

TEST(SerialConsole, prints_with_or_without_colours_and_remembers_a_crash_message) {
    const std::string sent = "12 \x1b[0;32m[I][Tag] \x1b[0mhello\r\n\r\n\x1b[0;31m[CRASH][Init] out of memory\r\n\tr0 : 0\r\n";
    for(const bool colours : {true, false}) {
        std::FILE *sink = std::tmpfile();
        runner::SerialConsole console(sink, colours);
        for(char c : sent) console.receive(static_cast<std::uint8_t>(c));
        EXPECT_EQ(console.crash_message(), "out of memory");
        std::rewind(sink);
        EXPECT_EQ(read_all(sink), colours ? sent : "12 [I][Tag] hello\r\n\r\n[CRASH][Init] out of memory\r\n\tr0 : 0\r\n");
        std::fclose(sink);
    }
}

}  // namespace

namespace {

TEST(Runner, serial_and_coproc_fault_options_refuse_what_they_do_not_know) {
    for(const char *arguments : {"--serial usart3=pty", "--serial usart2", "--coproc-fault loud", "--coproc-fault nak:200"}) {
        const SimRun run = run_sim(arguments);
        EXPECT_EQ(2, run.exit_status) << arguments;
        EXPECT_NE(std::string::npos, run.errors.find("Usage:")) << arguments;
    }
}

// A real program (cat) at the far end of the debug port's pty reads the log
// that would otherwise go to standard output. The run is paced to the wall
// clock, so the script waits for the path to be announced.
TEST(Runner, the_debug_port_on_a_pty_reaches_a_program_at_the_other_end) {
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("runner_pty_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string script =
        std::string(KELMORA_SIM_BINARY) + " --serial usart6=pty --max-time 1500 --color never >" + (dir / "out").string() +
        " 2>" + (dir / "err").string() + " & pid=$!; "
        "for i in $(seq 200); do grep -q 'usart6 on' " + (dir / "err").string() + " && break; sleep 0.01; done; "
        "path=$(sed -n 's/^kelmora-sim: usart6 on //p' " + (dir / "err").string() + "); "
        "timeout 10 cat \"$path\" >" + (dir / "peer").string() + " 2>/dev/null; wait $pid; echo $? >" + (dir / "status").string();
    std::ofstream(dir / "script.sh") << script << "\n";
    ASSERT_EQ(0, std::system(("bash " + (dir / "script.sh").string()).c_str()));
    const auto read = [&dir](const char *name) {
        std::ifstream file(dir / name);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    EXPECT_NE(std::string::npos, read("peer").find("Startup complete\r\n")) << read("err");
    EXPECT_EQ("", read("out"));
    EXPECT_NE(std::string::npos, read("err").find("usart6 at 230548 baud")) << read("err");
    EXPECT_EQ("5\n", read("status"));
    std::filesystem::remove_all(dir);
}

}  // namespace
