// Runs the built engine on packages packed with lumo-cab: one-shot modes, exit statuses, the log
// and the clean-up at exit.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>
#include <filesystem>
#include <regex>

#include "seq_package.h"
#include "test_util.h"

using lumo_test::quote;
using lumo_test::read_file;
using lumo_test::run_command;
using lumo_test::TempDir;
using lumo_test::write_file_text;

namespace {

const char help_en[] = "Usage: lumo [options]\n  -h  this help";
const char help_de[] = "Aufruf: lumo [Optionen]\n  -h  diese Hilfe";

// The start-up package: help texts in two languages and a product description staged.
class EnginePackage : public SeqPackage {
protected:
    void SetUp() override {
        stage("help.msg", help_en);
        stage("help_de.msg", help_de);
        stage("product.ini", "PRODUCT_NAME=Sample Suite\nPRODUCT_VERSION=1.0\n");
    }

    std::string engine() const { return m_dir.file("pkg/config/bin/lumo"); }

    // Runs the engine in the package's run folder with a temporary folder there; returns the
    // exit status, stdout in *out and stderr in *err.
    int run(const std::string& args, std::string* out = nullptr, std::string* err = nullptr,
            const std::string& env = "") {
        std::filesystem::create_directories(temp());
        const std::string err_file = m_dir.file("stderr");
        std::string output;
        const int status = run_command("cd " + quote(m_dir.file("run")) + " && env -u LANG -u LC_CTYPE " + env + " " +
                                           quote(engine()) + " --TEMP_FOLDER " + quote(temp()) + " " + args +
                                           " 2>" + quote(err_file),
                                       &output);
        if (out) *out = output;
        if (err) *err = read_file(err_file);
        return status;
    }

    // The same with the temporary folder named as given, made by nobody beforehand.
    int run_in(const std::string& folder, const std::string& args, const std::string& env = "",
               std::string* err = nullptr) {
        std::filesystem::create_directories(m_dir.file("run"));
        const std::string err_file = m_dir.file("stderr");
        const int status = run_command("cd " + quote(m_dir.file("run")) + " && env -u LANG -u LC_CTYPE " + env + " " +
                                           quote(engine()) + " --TEMP_FOLDER " + quote(folder) + " " + args + " 2>" +
                                           quote(err_file) + " </dev/null",
                                       nullptr);
        if (err) *err = read_file(err_file);
        return status;
    }

    void stage_shell_step(const std::string& func, const std::string& script);

    // The names of the running markers left in the folder of the temporary folder.
    std::string run_markers() const {
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.file("run")))
            if (entry.path().filename().string().find(".running.marker") != std::string::npos)
                names += entry.path().filename().string() + " ";
        return names;
    }

};

}  // namespace

TEST_F(EnginePackage, ShowsHelpInTheChosenLanguage) {
    pack();
    const struct {
        std::string args;
        std::string env;
        const char* expected;
    } rows[] = {
        {"--help", "", help_en},         {"-h", "", help_en},
        {"--lang de --help", "", help_de}, {"-l de -h", "", help_de},
        {"-h", "LANG=de", help_de},      {"-h", "LC_CTYPE=de", help_de},
        {"-h --lang fr", "", help_en},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args + " " + row.env);
        std::string out;
        EXPECT_EQ(0, run(row.args, &out, nullptr, row.env));
        EXPECT_EQ(std::string(row.expected) + "\n", out);
    }
    EXPECT_NE(std::string::npos, log_text().find(": show_help: there is no help_fr.msg in BOM\n"));
}

TEST_F(EnginePackage, MalformedArgumentShowsTheHelp) {
    pack();
    std::string out;
    EXPECT_EQ(0, run("-z", &out));
    EXPECT_EQ("Incorrect command-line argument: arg 3, key -z\n" + std::string(help_en) + "\n", out);
    EXPECT_EQ(0, run("--9bad value", &out));
    EXPECT_EQ("Incorrect command-line argument: arg 4, key 9bad\n" + std::string(help_en) + "\n", out);
    EXPECT_EQ(5, run("stray --LUMO_EXIT_CODE 5", &out));
    EXPECT_EQ("Incorrect command-line argument: arg 3, key stray, ignoring\n", out);
}

TEST_F(EnginePackage, VersionAndExitCodes) {
    pack();
    std::string out;
    EXPECT_EQ(0, run("--version", &out));
    EXPECT_TRUE(std::regex_match(out, std::regex("Package id: [^,]+, built .+\n"))) << out;
    EXPECT_EQ(0, run("", &out));
    EXPECT_EQ(3, run("--LUMO_EXIT_CODE 3"));
    EXPECT_EQ(4, run("--LUMO_EXIT_CODE=4"));
    // A value that is no exit status must not pass for success, nor be cut to its low byte.
    for (const char* bad : {"notanumber", "3x", "300", "-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(2, run(std::string("--LUMO_EXIT_CODE=") + bad));
        EXPECT_NE(std::string::npos, log_text().find("ERROR: : main: LUMO_EXIT_CODE '" + std::string(bad) +
                                                     "' is not an exit status from 0 to 255, exiting with 2\n"));
    }
}

TEST_F(EnginePackage, MissingOrDamagedStoreEndsWithStatusTwo) {
    std::filesystem::create_directories(m_dir.file("pkg/config/bin"));
    std::filesystem::create_symlink(lumo_test::engine_path(), engine());
    std::string err;
    EXPECT_EQ(2, run("", nullptr, &err));
    EXPECT_EQ("Fatal error: it'a not a valid package.\n", err);
    write_file_text(m_dir.file("pkg/config/install.cab"), std::string(100, '\xAA'));
    EXPECT_EQ(2, run("", nullptr, &err));
    EXPECT_EQ("Fatal error: it'a not a valid package.\n", err);
    EXPECT_NE(std::string::npos, log_text().find("ERROR: : Fatal error: it'a not a valid package.\n"));
    // A pipe at the name is no store, and start-up does not wait on it.
    std::filesystem::remove(m_dir.file("pkg/config/install.cab"));
    ASSERT_EQ(0, mkfifo(m_dir.file("pkg/config/install.cab").c_str(), 0600));
    EXPECT_EQ(2, run("", nullptr, &err, "timeout 20"));
    EXPECT_EQ("Fatal error: it'a not a valid package.\n", err);
    std::filesystem::remove(m_dir.file("pkg/config/install.cab"));
    // The uninstall folder beside the engine is the second place a store is looked for.
    std::filesystem::create_directories(m_dir.file("pkg/config/bin/uninstall"));
    std::string output;
    ASSERT_EQ(0, run_command(quote(lumo_test::cab_tool_path()) + " create " +
                                 quote(m_dir.file("pkg/config/bin/uninstall/install.cab")) + " --dir " +
                                 quote(m_dir.file("stage")) + " _internal_",
                             &output, true));
    EXPECT_EQ(0, run("-h", &output));
    EXPECT_EQ(std::string(help_en) + "\n", output);
}

TEST_F(EnginePackage, MissingProductDescriptionIsFatal) {
    std::filesystem::remove(m_dir.file("stage/product.ini"));
    pack();
    std::string err;
    EXPECT_EQ(2, run("", nullptr, &err));
    EXPECT_EQ("Fatal error: config initialization failed\n", err);
}

TEST_F(EnginePackage, LogFileHasBannerAndClosingLines) {
    pack();
    EXPECT_EQ(3, run("--LUMO_EXIT_CODE 3 --PASS__HIDE__ secret", nullptr, nullptr, "HOSTNAME=testhost USER=tester"));
    std::error_code ec;
    std::vector<std::string> logs;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.file("run"), ec))
        logs.push_back(entry.path().filename().string());
    std::sort(logs.begin(), logs.end());
    ASSERT_EQ(1u, logs.size());  // the log; the temporary folder is gone
    EXPECT_TRUE(std::regex_match(logs[0], std::regex("vexan\\.lumo\\.tester\\.testhost_[0-9.]{19}\\.log"))) << logs[0];
    const std::string text = log_text();
    EXPECT_TRUE(std::regex_search(text, std::regex("^[0-9]+ - : #{58}\n[0-9]+ - : Logging started at \\w{3} \\w{3} .*\n\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\n[0-9]+ - : Exit code is 3\n[0-9]+ - : Logging finished at .*\n\n$")));
    EXPECT_NE(std::string::npos, text.find(": user_is_root: user is"));
    EXPECT_NE(std::string::npos, text.find(": commandline_merge: merging finished\n"));
    EXPECT_EQ(std::string::npos, text.find("secret"));
}

TEST_F(EnginePackage, ConfigurationWinsAndStringsAreExtracted) {
    pack();
    const std::string out_file = m_dir.file("strings.sh");
    EXPECT_EQ(0, run("--PRODUCT_NAME Other --flag --string_ids 'PRODUCT_NAME;flag;query_q1;LUMO_MODE;LANG;IS_ROOT' "
                     "--__get_string__ " + quote(out_file) + " --query --q1 v1"));
    const std::string expected = std::string("LI_PRODUCT_NAME=$(cat<<'EOM'\nSample Suite\nEOM\n)\n\n") +
                                 "LI_flag=$(cat<<'EOM'\n\nEOM\n)\n\n" + "LI_query_q1=$(cat<<'EOM'\nv1\nEOM\n)\n\n" +
                                 "LI_LUMO_MODE=$(cat<<'EOM'\ninstall\nEOM\n)\n\n" +
                                 "LI_LANG=$(cat<<'EOM'\ndefault\nEOM\n)\n\n" + "LI_IS_ROOT=$(cat<<'EOM'\n" +
                                 (getuid() == 0 ? "yes" : "no") + "\nEOM\n)\n\n";
    EXPECT_EQ(expected, read_file(out_file));
}

TEST_F(EnginePackage, DumpsTheProcessEnvironment) {
    pack();
    std::string out;
    EXPECT_EQ(0, run("--__dumpenv__", &out, nullptr, "LUMO_TEST_VALUE='a b'"));
    EXPECT_NE(std::string::npos, out.find(std::string("\0LUMO_TEST_VALUE=a b\0", 21)));
    EXPECT_EQ('\0', out.back());
    EXPECT_EQ("", log_text());  // the dump comes before any log is opened
}

TEST_F(EnginePackage, TemporaryFolderAndMarkerAreRemovedWithoutFollowingLinks) {
    pack();
    TempDir outside;
    write_file_text(outside.file("precious"), "keep");
    const passwd* account = getpwuid(geteuid());
    ASSERT_NE(nullptr, account);
    const std::string marker = m_dir.file(std::string("run/vexan.lumo.") + account->pw_name + ".running.marker");
    write_file_text(marker, "");
    write_file_text(m_dir.file("run/vexan.lumo.root.env_file"), "A#1\n");
    std::filesystem::remove_all(temp());
    // A folder the run makes goes whole, links inside it removed as links.
    EXPECT_EQ(0, run_in(m_dir.file("run/t"), "", "USER=tester"));
    EXPECT_FALSE(lumo_test::exists_path(m_dir.file("run/t")));
    EXPECT_EQ("keep", read_file(outside.file("precious")));
    EXPECT_FALSE(lumo_test::exists_path(marker));
    EXPECT_FALSE(lumo_test::exists_path(m_dir.file("run/vexan.lumo.root.env_file")));

    std::filesystem::create_directories(temp());
    write_file_text(marker, "");
    EXPECT_EQ(0, run("--__keep_temp__ --INSTALLER_PRESENT yes", nullptr, nullptr, "USER=tester"));
    EXPECT_TRUE(lumo_test::exists_path(temp()));
    EXPECT_TRUE(lumo_test::exists_path(marker));
    EXPECT_NE(std::string::npos, log_text().find(": main: keep temporary folder alive\n"));
}

// A sequence with one shell step; the script's functions are named by the tests.
void EnginePackage::stage_shell_step(const std::string& func, const std::string& script) {
    stage("sequence.ini", "_internal_:main.xml:\n");
    stage("main.xml", "<sequence><module id=\"_start_\" file=\"step.xml\" component=\"_internal_\" action=\"go\"/></sequence>");
    stage("step.xml", "<module><behavior><action id=\"go\" type=\"plugin_bash\" component=\"_internal_\" file=\"steps.sh\" "
                      "func=\"" + func + "\"><next call=\"_finish_\"/></action></behavior></module>");
    stage("steps.sh", script);
}

// Whatever names the temporary folder, the clean-up at exit never takes more than the run made:
// dangerous folders are refused before anything happens, an existing folder keeps what it held,
// and a relative name is taken from the working folder.
TEST_F(EnginePackage, TemporaryFolderIsResolvedBeforeAnythingIsRemoved) {
    stage_shell_step("work", "work() { touch \"$LI_TEMP_FOLDER/made_by_run\"; mkdir \"$LI_TEMP_FOLDER/dir_by_run\"; }\n");
    pack();
    const std::string home = m_dir.file("home");
    std::filesystem::create_directories(home + "/x");
    std::filesystem::create_directories(m_dir.file("run/sub"));
    for (const std::string& folder : {home, m_dir.file("run"), m_dir.path()})
        write_file_text(folder + "/precious", "keep");
    const std::string env = "HOME=" + quote(home);
    const struct {
        std::string folder;
        bool refused;
    } rows[] = {
        {home + "/x/..", true},               // the home folder
        {m_dir.file("run/./sub/.."), true},   // the working folder
        {".", true},
        {m_dir.file("run/sub/../.."), true},  // a parent of the working folder
        {"sub/../../run", true},
        {m_dir.file("run/sub/x/.."), false},  // an existing folder: what it held stays
        {"fresh/", false},                    // relative: made beside the log in the working folder
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        write_file_text(m_dir.file("run/sub/precious"), "keep");
        std::string err;
        EXPECT_EQ(row.refused ? 2 : 0, run_in(row.folder, "", env, &err));
        if (row.refused) {
            EXPECT_NE(std::string::npos, err.find("check_temp_folder: temporary folder " + row.folder +
                                                  " is the root, home or working folder or holds one of them"))
                << err;
        }
        for (const std::string& folder : {home, m_dir.file("run"), m_dir.path(), m_dir.file("run/sub")})
            EXPECT_EQ("keep", read_file(folder + "/precious")) << folder;
        EXPECT_FALSE(lumo_test::exists_path(m_dir.file("run/sub/made_by_run")));
        EXPECT_FALSE(lumo_test::exists_path(m_dir.file("run/sub/dir_by_run")));
    }
    EXPECT_TRUE(lumo_test::exists_path(m_dir.file("run/sub")));
    EXPECT_FALSE(lumo_test::exists_path(m_dir.file("run/fresh")));
    // The relative folder's log went to the working folder, not to the root.
    EXPECT_NE(std::string::npos, log_text().find("key \"TEMP_FOLDER\" with value \"" + m_dir.file("run/fresh") + "\""));
}

// A folder that someone else could have prepared is refused: a link, a folder open to the group or
// to others, a file, and (as root) another user's folder.
TEST_F(EnginePackage, TemporaryFolderOthersCouldPrepareIsRefused) {
    pack();
    const std::string mine = m_dir.file("mine");
    std::filesystem::create_directories(mine);
    write_file_text(mine + "/precious", "keep");
    std::filesystem::create_symlink(mine, m_dir.file("link"));
    write_file_text(m_dir.file("file"), "keep");
    const struct {
        std::string name;
        mode_t mode;
        bool foreign;
        const char* reason;
        std::string precious;
    } rows[] = {
        {"link", 0, false, "is a symbolic link", mine + "/precious"},
        {"group", 0770, false, "is writable by group or others", m_dir.file("group/precious")},
        {"others", 0703, false, "is writable by group or others", m_dir.file("others/precious")},
        {"file", 0, false, "is not a folder", m_dir.file("file")},
        {"foreign", 0700, true, "belongs to another user", m_dir.file("foreign/precious")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = m_dir.file(row.name);
        if (row.mode != 0) {
            std::filesystem::create_directories(folder);
            write_file_text(row.precious, "keep");
            ASSERT_EQ(0, chmod(folder.c_str(), row.mode));
        }
        if (row.foreign) {
            const passwd* nobody = getpwnam("nobody");
            if (geteuid() != 0 || !nobody) {
                std::cout << "skipped: giving a folder to another user needs root and a user nobody\n";
                continue;
            }
            ASSERT_EQ(0, chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid));
        }
        std::string err;
        EXPECT_EQ(2, run_in(folder, "", "", &err));
        EXPECT_EQ("check_temp_folder: temporary folder " + folder + " " + row.reason + ", refusing to use it\n", err);
        EXPECT_EQ("keep", read_file(row.precious));
    }
    EXPECT_EQ("", log_text());  // refused before the log beside it was opened
}

// SIGTERM or SIGHUP during a shell step ends the shell with everything it started and cleans up as
// a normal end does; the process ends by the signal.
TEST_F(EnginePackage, TerminationSignalsEndTheChildAndCleanUp) {
    const auto alive = [](pid_t pid) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    };
    // With a time-out the shell has a process group of its own; without one it shares the engine's.
    for (const auto& [signo, func] : {std::pair<int, const char*>{SIGTERM, "nap:60"}, {SIGHUP, "nap"}}) {
        SCOPED_TRACE(func);
        stage_shell_step(func, "nap() { sleep 60 & echo \"$$ $!\" > \"$LI_PIDS.tmp\"; mv \"$LI_PIDS.tmp\" \"$LI_PIDS\"; wait; }\n");
        pack();
        const std::string pids = m_dir.file("pids");
        std::filesystem::remove(pids);
        std::filesystem::remove_all(temp());
        std::filesystem::create_directories(m_dir.file("run"));
        const pid_t engine_pid = fork();
        ASSERT_GE(engine_pid, 0);
        if (engine_pid == 0) {
            if (chdir(m_dir.file("run").c_str()) != 0) _exit(126);
            execl(engine().c_str(), engine().c_str(), "--TEMP_FOLDER", temp().c_str(), "--PIDS", pids.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!lumo_test::exists_path(pids) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::istringstream numbers(read_file(pids));
        pid_t shell = 0, sleeper = 0;
        numbers >> shell >> sleeper;
        ASSERT_GT(sleeper, 0);
        EXPECT_TRUE(lumo_test::exists_path(temp() + "/shellexec_init"));
        kill(engine_pid, signo);
        int status = 0;
        ASSERT_EQ(engine_pid, waitpid(engine_pid, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
        EXPECT_FALSE(lumo_test::exists_path(temp()));
        const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((alive(shell) || alive(sleeper)) && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(alive(shell));
        EXPECT_FALSE(alive(sleeper));
    }
    EXPECT_NE(std::string::npos, log_text().find(": sigterm_handler: signal 15 ends the run, cleaning up\n"));
}

// The interrupt question on a real terminal: the engine waits in a step for the Enter key while
// the interrupt arrives; "No" returns to the wait, "Yes" ends the run with status 4.
TEST_F(EnginePackage, InterruptAsksAndEndsOnlyOnYes) {
    stage("sequence.ini", "_internal_:main.xml:\n");
    stage("main.xml", "<sequence><module id=\"_start_\" file=\"wait.xml\" component=\"_internal_\" action=\"wait\"/></sequence>");
    stage("wait.xml", "<module><behavior><action id=\"wait\" type=\"built_in\" func=\"lumo_wait_enter_key\">"
                      "<set property=\"LUMO_EXIT_CODE\" value=\"7\"/><next call=\"_finish_\"/></action></behavior></module>");
    pack();
    std::filesystem::create_directories(temp());
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        // Ctrl-C typed on the terminal is the interrupt the user sends.
        const lumo_test::PtyRun run = lumo_test::run_on_pty(
            {engine(), "--TEMP_FOLDER", temp(), "--to_continue_question", "Press Enter"},
            {{"Press Enter", "\x03"},
             {"Interrupt install process?(Yes/No)[No]: ", "perhaps\n"},
             {"Incorrect input, please try again", yes ? "YES\n" : "no\n\n"}},  // "no": the wait takes the Enter
            {80, 24, 20, m_dir.file("run")});
        EXPECT_EQ(yes ? 4 : 7, run.status) << run.screen;
        // "Yes" cleans up as the normal end does.
        EXPECT_FALSE(lumo_test::exists_path(temp()));
        EXPECT_EQ("", run_markers());
    }
    EXPECT_NE(std::string::npos, log_text().find(": sigint_handler: 2 signot has been got\n"));
}

// Ways out of start-up before the sequence ends normally: each one removes the running marker it
// made (and the temporary folder), as the normal end does.
TEST_F(EnginePackage, EarlyExitsRemoveTheRunningMarker) {
    const struct {
        const char* name;
        std::string args, coex;
        int status;
    } rows[] = {
        {"help", "--help", "<coex/>", 0},
        {"strings written", "--string_ids PRODUCT_NAME --__get_string__ " + quote(m_dir.file("strings.sh")), "<coex/>", 0},
        {"strings not written", "--string_ids PRODUCT_NAME --__get_string__ " + quote(m_dir.file("none/s.sh")), "<coex/>", 2},
        {"no silent file named", "--silent", "<coex/>", 2},
        {"silent file missing", "--silent missing.ini", "<coex/>", 2},
        {"coexistence rules unreadable", "", "<coex><rule>", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        stage("coex.xml", row.coex);
        pack();
        const size_t made = count(": sushell_marker_create: created ");
        EXPECT_EQ(row.status, run(row.args + " </dev/null"));
        EXPECT_EQ(made + 1, count(": sushell_marker_create: created "));
        EXPECT_EQ("", run_markers());
        EXPECT_FALSE(lumo_test::exists_path(temp()));
    }
}

// A one-shot run started by an installation with its folders (a shell step asking for strings)
// leaves that installation's hand-over file, and the strings it was asked for, in place.
TEST_F(EnginePackage, EarlyExitsLeaveTheCallersFilesInPlace) {
    pack();
    std::filesystem::create_directories(m_dir.file("run"));
    const std::string handover = m_dir.file("run/vexan.lumo.root.env_file");
    write_file_text(handover, "X=1\n");
    EXPECT_EQ(0, run("--help </dev/null"));
    EXPECT_EQ("X=1\n", read_file(handover));
    const std::string strings = temp() + "/strings.sh";
    EXPECT_EQ(0, run("--string_ids PRODUCT_NAME --__get_string__ " + quote(strings) + " </dev/null"));
    EXPECT_EQ("LI_PRODUCT_NAME=$(cat<<'EOM'\nSample Suite\nEOM\n)\n\n", read_file(strings));
    EXPECT_EQ("X=1\n", read_file(handover));
    EXPECT_EQ("", run_markers());
}

// A secret given on the command line, or as the password of a proxy address, is never logged.
TEST_F(EnginePackage, CommandLineSecretsStayOutOfTheLog) {
    pack();
    EXPECT_EQ(0, run("--zz=s3cretQ --__HIDE__PW=s3cretQ --http_proxy=http://u:pr0xypw@127.0.0.1:9 </dev/null"));
    const std::string log = log_text();
    EXPECT_NE(std::string::npos, log.find("http://u:[HIDDEN]@127.0.0.1:9"));
    EXPECT_EQ(std::string::npos, log.find("s3cretQ"));
    EXPECT_EQ(std::string::npos, log.find("pr0xypw"));
}

TEST_F(EnginePackage, SilentAndDuplicateFilesAreTakenByFullPath) {
    pack();
    std::string out;
    EXPECT_EQ(2, run("--silent", &out));
    EXPECT_EQ("Error: Please provide silent configuration file.\n", out);
    EXPECT_EQ(2, run("--duplicate= --LUMO_MODE uninstall", &out));
    EXPECT_EQ("Error: Please provide silent configuration file.\n", out);
    EXPECT_EQ(0, run("--silent --LUMO_MODE uninstall", &out));  // an uninstall needs no answers
    const std::string strings = m_dir.file("strings.sh");
    EXPECT_EQ(0, run("-d out.ini --duplicate_home '~/x.ini' --string_ids duplicate --__get_string__ " + quote(strings)));
    // The extraction comes before the paths are made absolute.
    EXPECT_EQ("LI_duplicate=$(cat<<'EOM'\nout.ini\nEOM\n)\n\n", read_file(strings));
    run("-d out.ini -s '~/in.ini'");
    EXPECT_NE(std::string::npos, log_text().find("key \"duplicate\" with value \"" + m_dir.file("run/out.ini") + "\""));
    EXPECT_EQ(std::string::npos, log_text().find("/~/in.ini"));
}
