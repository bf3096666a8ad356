// The updater against a loopback HTTPS release server: checks, and installs into a copy of the
// program, with signatures and keys made by minisign here. No refused download changes the
// program's folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/updater.hpp"
#include "support/http_servers.hpp"
#include "support/kill_at.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Read in one piece: the program copied here is some hundred megabytes in the sanitizer build,
// and a growing stream buffer would copy it over and over.
std::string read_bytes(const fs::path& p) {
    // ios::ate opens the file at its end, so tellg below gives the size before a byte is read.
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    // A file that cannot be opened reads as an empty string, just like an empty file.
    if (!in) return {};
    // tellg gives -1 on failure. The max turns that into 0, since a cast to size_t would make it a
    // huge length.
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // gcount is what really arrived. If the file became shorter after it was measured, the string
    // shrinks with it and holds no padding zeros.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Whether two files hold the same bytes, compared a megabyte at a time: the program is some
// hundred megabytes in the sanitizer build, and reading it whole for each comparison took about a
// second.
bool same_file_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    // A file that cannot be opened counts as different, even when neither can be opened.
    if (!x || !y) return false;
    constexpr std::streamsize piece = 1 << 20;
    std::vector<char> p(piece), q(piece);
    for (;;) {
        x.read(p.data(), piece);
        y.read(q.data(), piece);
        const std::streamsize n = x.gcount();
        // The counts are compared first, so std::equal looks only at bytes that both reads
        // delivered. Files of unequal length differ at the latest in the piece where the shorter
        // one ends.
        if (n != y.gcount() || !std::equal(p.data(), p.data() + n, q.data())) return false;
        // A file of exactly one megabyte fills the first piece and goes round again. The second
        // read then gives 0 bytes for both, and 0 < piece ends the loop.
        if (n < piece) return true;  // both end here
    }
}

void write_bytes(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Standard base64 with padding, for example "Man" to "TWFu". Every three bytes become one 24-bit
// number, which is read as four 6-bit indexes into the table.
std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 is unsigned and would wrap round to a huge number
    // for texts of fewer than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a byte from 0x80 up could be negative as a char, and its sign bits
        // would spoil the bits of its neighbours.
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    // One byte is left over: its 8 bits fill one character and the top of a second. "M" is 0x4D,
    // so v is 0x4D0000, the indexes are 19 and 16, and the result is "TQ==".
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        // Two bytes left over give three characters: "Ma" has the indexes 19, 22 and 4, which
        // makes "TWE=".
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

// The result is the raw wait status of std::system, so 0 means that the shell ended with exit code
// 0. Other values have to be unpacked first, as invoke() does.
int run(const std::string& command) { return std::system(command.c_str()); }

// A minisign key pair in `folder`; sign() gives a signature file's text.
struct Keys {
    fs::path pub, key;
    // -G makes the pair and -W leaves the secret key without a password, so neither this command
    // nor sign() stops at a prompt. A failure is recorded by EXPECT, but the object is still
    // built.
    Keys(const fs::path& folder, const std::string& name) : pub(folder / (name + ".pub")), key(folder / (name + ".key")) {
        EXPECT_EQ(run("minisign -G -W -p " + pub.string() + " -s " + key.string() + " >/dev/null"), 0);
    }
    // The whole text of the .pub file is encoded, its comment line included, and not just the key
    // line.
    std::string pubkey_base64() const { return base64(read_bytes(pub)); }
    // `comment` becomes the trusted comment, which minisign signs along with the file's signature.
    // `legacy` chooses the older signature format through -l.
    std::string sign(const fs::path& file, bool legacy = false, const std::string& comment = "release") const {
        const fs::path sig = file.string() + ".minisig";
        // Removing the earlier signature makes a failed minisign run return empty text instead of
        // the signature from the call before.
        fs::remove(sig);
        EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key.string() + " -m " + file.string() +
                      " -x " + sig.string() + " -t '" + comment + "' >/dev/null"),
                  0);
        return read_bytes(sig);
    }
};

// What one invoke() leaves behind. The reply is in `out`, and the event lines are in `err`, one
// JSON object per line.
struct ProgramRun {
    int exit_code;
    std::string out, err;
};

// The release server: paths to responses, changed by the test between runs.
struct Releases {
    // Taken by both answer() and set(), because the server's handler and the test may reach
    // `routes` at the same time.
    std::mutex mutex;
    std::map<std::string, kv::test::TestResponse> routes;
    kv::test::TestResponse answer(const kv::test::TestRequest& r) {
        std::lock_guard lock(mutex);
        // The request target must match a route exactly. A path that no test has set gets 404,
        // which some cases use on purpose.
        auto it = routes.find(r.target);
        if (it == routes.end()) return {404, {}, "not here"};
        // The response is copied while the lock is held, so a later set() cannot change it while
        // it is being sent.
        return it->second;
    }
    void set(const std::string& path, kv::test::TestResponse response) {
        std::lock_guard lock(mutex);
        routes[path] = std::move(response);
    }
};

// A test writes the updater's settings with use_updater(), fills the server's routes with
// describe() or publish(), and runs the program with invoke(). The members are initialised in the
// order they stand, and later ones use earlier ones: the folder comes first because the rest lives
// in it, and `releases` comes before the server whose handler reads it.
class Updater : public ::testing::Test {
protected:
    kv::test::TempFolder temp;
    kv::test::TestPki pki{temp.path() / "pki"};
    Releases releases;
    kv::test::TestServer server{[this](const kv::test::TestRequest& r) { return releases.answer(r); },
                                kv::test::TlsSetup{pki.server_cert_pem, pki.server_key_pem, std::nullopt}};
    Keys keys{temp.path(), "release"};
    fs::path bin = temp.path() / "bin";
    fs::path exe = bin / "kelvanore";
    // SetUp() does not make this folder. The program gets it as XDG_DATA_HOME, and one case puts a
    // plain file in its place.
    fs::path data = temp.path() / "data";
    // The program as built, which the copy in bin/ starts as.
    const fs::path original{KELVANORE_BINARY};

    // An install replaces the very program that runs it, so each test runs a fresh copy, and the
    // built program stays as the reference for comparisons.
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(temp.path() / "home");
        fs::copy_file(original, exe);
    }

    std::string url(const std::string& path) const { return server.url(path, "localhost"); }

    // An empty `pubkey` stands for the fixture's own release key. The settings take effect with
    // the next invoke(), because each one starts a new process.
    void use_updater(std::vector<std::string> endpoints, std::string pubkey = "") {
        json settings = {{"endpoints", endpoints},
                         {"pubkey", pubkey.empty() ? keys.pubkey_base64() : pubkey},
                         {"rootCaPath", pki.ca.string()}};
        write_bytes(temp.path() / "updater.json", settings.dump());
    }

    // The default path is what "/latest-{{target}}.json" becomes on this platform. A second call
    // replaces the description set before.
    void describe(const json& description, const std::string& path = "/latest-linux-x86_64.json") {
        releases.set(path, {200, {{"Content-Type", "application/json"}}, description.dump()});
    }

    // A release file and its signature; the description points at it.
    std::string publish(const std::string& content, const std::string& version = "0.4.0") {
        const fs::path file = temp.path() / "release.bin";
        write_bytes(file, content);
        // The signature is made from the file on disk, which holds the same bytes as the response
        // below. The file stays there, so a case can sign it again after publish().
        const std::string sig = keys.sign(file);
        releases.set("/release.bin", {200, {}, content});
        describe({{"version", version}, {"platforms", {{"linux-x86_64", {{"url", url("/release.bin")}, {"signature", sig}}}}}});
        return sig;
    }

    // env -i drops the test's own environment, so the program sees just the variables named here,
    // and its home, config and data folders lie in the temporary folder. The outer shell expands
    // $PATH before env clears it. Both output files are written anew on each run.
    ProgramRun invoke(const std::string& command) {
        const fs::path out = temp.path() / "out.txt", err = temp.path() / "err.txt";
        const std::string line = "env -i PATH=\"$PATH\" HOME=" + (temp.path() / "home").string() +
                                 " XDG_CONFIG_HOME=" + (temp.path() / "config").string() + " XDG_DATA_HOME=" +
                                 data.string() + " KELVANORE_TEST_COMMANDS=1 KELVANORE_TEST_UPDATER=" +
                                 (temp.path() / "updater.json").string() + " " + exe.string() + " invoke " + command +
                                 " >" + out.string() + " 2>" + err.string();
        const int status = run(line);
        // std::system gives a wait status and not an exit code: a program that exits with 1 shows
        // up as 256 on Linux, which WEXITSTATUS turns back into 1.
        return {WEXITSTATUS(status), read_bytes(out), read_bytes(err)};
    }

    // The order is that of the directory and not fixed, so a test that expects several names has
    // to sort them first.
    std::vector<std::string> bin_listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(bin)) names.push_back(e.path().filename().string());
        return names;
    }

    // Three things must hold after a refusal: the program has its old bytes, nothing lies beside
    // it, and no download is left in the data folder. `why` names the case in the failure message.
    void expect_untouched(const std::string& why) {
        EXPECT_TRUE(same_file_bytes(exe, original)) << why;
        EXPECT_EQ(bin_listing(), std::vector<std::string>{"kelvanore"}) << why;
        const fs::path updates = data / "com.kelvanore.desktop" / "updates";
        // The folder may be absent, since a refusal can come before anything is stored. exists()
        // also gives false when `data` itself is a plain file.
        if (fs::exists(updates)) {
            EXPECT_TRUE(fs::is_empty(updates)) << why;
        }
    }
};

TEST_F(Updater, ChecksForANewerRelease) {
    // Nothing is served at /404, so each reply below also shows that the check goes on to the next
    // endpoint after one has failed.
    use_updater({url("/404"), url("/latest-{{target}}.json")});
    struct Case {
        json description;
        std::string reply;
    };
    // "x" is not a signature. The checks below are expected to succeed all the same, so a check
    // does not verify it; that belongs to the install.
    const json platforms = {{"linux-x86_64", {{"url", url("/release.bin")}, {"signature", "x"}}}};
    // The running version is 0.3.4, as the replies show. The same version, an older one and
    // 0.3.4-rc.1, which semantic versioning places before 0.3.4, all give null.
    const std::vector<Case> cases = {
        {{{"version", "0.3.4"}, {"platforms", platforms}}, "null"},
        {{{"version", "0.3.3"}, {"platforms", platforms}}, "null"},
        {{{"version", "0.3.4-rc.1"}, {"platforms", platforms}}, "null"},
        {{{"version", "0.4.0"}, {"platforms", platforms}},
         R"({"version":"0.4.0","currentVersion":"0.3.4","notes":null,"date":null})"},
        {{{"version", "0.3.5"}, {"notes", "Fixes"}, {"pub_date", "2025-03-01T09:05:00Z"}, {"platforms", platforms}},
         R"({"version":"0.3.5","currentVersion":"0.3.4","notes":"Fixes","date":"2025-03-01 9:05:00.0 +00:00:00"})"},
    };
    for (const Case& c : cases) {
        describe(c.description);
        auto result = invoke("update_check");
        EXPECT_EQ(result.exit_code, 0) << result.out;
        // The reply is compared as text, so the order of its keys and the closing newline are
        // fixed too.
        EXPECT_EQ(result.out, c.reply + "\n") << c.description.dump();
    }
    // No newer release: nothing to install, and no event.
    describe({{"version", "0.3.4"}, {"platforms", platforms}});
    auto install = invoke("update_install");
    // Having nothing to install is an error with a message of its own, distinct from a check that
    // failed.
    EXPECT_EQ(install.out, R"({"code":"update_error","detail":null,"message":"no update is available"})" "\n");
    EXPECT_EQ(install.err.find("update:progress"), std::string::npos);
}

TEST_F(Updater, RefusesBadDescriptions) {
    use_updater({url("/latest-{{target}}.json")});
    struct Case {
        std::string body;
        std::string detail_part;
    };
    // The case with the date "yesterday" also has no platform entry, yet the date is what gets
    // reported, so it is looked at first. The last body is 10 bytes over the limit and not JSON
    // either, and its size is what counts.
    const std::vector<Case> cases = {
        {"{not json", "not JSON"},
        {R"({"version":"four","platforms":{}})", "not a semantic version"},
        {R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"https://x/","signature":"s"}}})", "no entry for linux-x86_64"},
        {R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"http://localhost/x","signature":"s"}}})", "not https"},
        {R"({"version":"0.4.0","pub_date":"yesterday","platforms":{}})", "not RFC 3339"},
        {std::string(1024 * 1024 + 10, ' '), "over 1 MiB"},
    };
    bool first = true;
    for (const Case& c : cases) {
        releases.set("/latest-linux-x86_64.json", {200, {}, c.body});
        // The install checks the same way; once is enough to show it stops there.
        std::vector<const char*> commands = {"update_check"};
        // std::exchange gives true in the first round and false from then on, so update_install
        // runs only with the body that is not JSON.
        if (std::exchange(first, false)) commands.push_back("update_install");
        for (const char* command : commands) {
            auto result = invoke(command);
            EXPECT_EQ(result.exit_code, 1) << c.detail_part;
            auto reply = json::parse(result.out);
            EXPECT_EQ(reply["code"], "update_error");
            // Code and message are the same for every bad description, so the detail alone tells
            // the cases apart.
            EXPECT_EQ(reply["message"], "could not check for updates");
            EXPECT_NE(reply["detail"].get<std::string>().find(c.detail_part), std::string::npos) << reply.dump();
        }
        expect_untouched(c.detail_part);
    }
    // Plain http is refused for the endpoints too; with no endpoint at all nothing is checked.
    use_updater({"http://localhost:" + std::to_string(server.port()) + "/latest-{{target}}.json"});
    // The address has the right port and path, so the scheme is the only thing about it that is
    // wrong.
    auto plain = json::parse(invoke("update_check").out);
    EXPECT_EQ(plain["message"], "could not check for updates");
    use_updater({});
    EXPECT_EQ(json::parse(invoke("update_check").out)["detail"], "no release-description address is configured");
}

TEST_F(Updater, InstallsAVerifiedReleaseOverTheProgram) {
    use_updater({url("/latest-{{target}}.json")});
    // These bytes are not a program. They are only compared after the install and never started.
    const std::string content(2500, 'k');
    publish(content);
    auto result = invoke("update_install");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");  // no reply: the headless shell ends
    EXPECT_EQ(read_bytes(exe), content);
    struct stat st{};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // The mask drops the file type bits. The release has to arrive executable, or the program
    // could not be started again.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The copy that the install makes beside the program must be gone, or have become the program.
    EXPECT_EQ(bin_listing(), std::vector<std::string>{"kelvanore"});
    // is_empty throws for a missing path, so this also shows that the updates folder was made and
    // then emptied.
    EXPECT_TRUE(fs::is_empty(data / "com.kelvanore.desktop" / "updates"));
    // Progress: downloaded grows to the whole file, total is the announced length.
    std::istringstream lines(result.err);
    std::string line;
    // Starting at 0 with a strict comparison means that the first event must report some bytes and
    // that no event may repeat a count.
    std::uint64_t last = 0;
    int events = 0;
    while (std::getline(lines, line)) {
        // parse throws on anything that is not JSON, so the error output may hold nothing but
        // event lines.
        auto e = json::parse(line);
        ASSERT_EQ(e["event"], "update:progress");
        EXPECT_GT(e["payload"]["downloaded"].get<std::uint64_t>(), last);
        last = e["payload"]["downloaded"].get<std::uint64_t>();
        EXPECT_EQ(e["payload"]["total"], 2500);
        ++events;
    }
    EXPECT_GE(events, 1);
    EXPECT_EQ(last, 2500u);
}

TEST_F(Updater, NoRefusedDownloadChangesTheProgramsFolder) {
    const std::string content = "#!/bin/sh\necho replaced\n";
    // The same path that publish() writes, so that keys.sign(file) after publish() signs the
    // content being served.
    const fs::path file = temp.path() / "release.bin";
    // The second pair needs its own name, because both pairs lie in the same folder.
    Keys other(temp.path(), "other");
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string detail_part;
    };
    // Points the description at any address with any signature. After publish() it replaces the
    // description made there, while /release.bin stays served.
    auto platform = [this](const std::string& address, const std::string& sig) {
        describe({{"version", "0.4.0"}, {"platforms", {{"linux-x86_64", {{"url", address}, {"signature", sig}}}}}});
    };
    const std::vector<Case> cases = {
        {"tampered file", [&] { publish(content); releases.set("/release.bin", {200, {}, "#!/bin/sh\necho evil!!\n"}); },
         "does not match the file"},
        {"tampered comment",
         [&] {
             std::string sig = publish(content);
             // Both texts have 24 characters, so one letter of the comment is all that changes,
             // and the signature of the file itself still fits. Searching with "release" included
             // passes over the "untrusted comment" line, which also contains "trusted comment: ".
             sig.replace(sig.find("trusted comment: release"), 24, "trusted comment: rele4se");
             platform(url("/release.bin"), sig);
         },
         "trusted comment"},
        {"foreign key",
         [&] {
             write_bytes(file, content);
             releases.set("/release.bin", {200, {}, content});
             // The signature is right for the file, but it comes from a key that the updater's
             // settings do not name.
             platform(url("/release.bin"), other.sign(file));
         },
         "another key"},
        {"legacy signature",
         [&] {
             write_bytes(file, content);
             releases.set("/release.bin", {200, {}, content});
             // The right key and the right file: the older format alone is the reason to refuse.
             platform(url("/release.bin"), keys.sign(file, true));
         },
         "legacy"},
        {"missing download", [&] { publish(content); platform(url("/gone.bin"), keys.sign(file)); }, "404"},
        {"redirect to plain http",
         [&] {
             publish(content);
             // The target of the redirect would deliver the signed file, so following it would
             // succeed. Only the step from https to http stands in the way.
             releases.set("/moved.bin", {302, {{"Location", "http://localhost:" + std::to_string(server.port()) + "/release.bin"}}, ""});
             platform(url("/moved.bin"), keys.sign(file));
         },
         "moved.bin"},
        {"unwritable data folder",
         [&] {
             publish(content);
             fs::remove_all(data);
             // With a plain file in the place of the data folder, no folder for the download can
             // be made below it.
             write_bytes(data, "a file, not a folder");
         },
         "cannot"},
    };
    for (const Case& c : cases) {
        // Each case starts without a data folder, so whatever lies in it afterwards comes from
        // that case. Routes do stay from case to case, and each arrange() sets the ones it depends
        // on.
        fs::remove_all(data);
        use_updater({url("/latest-{{target}}.json")});
        c.arrange();
        auto result = invoke("update_install");
        // Stops here on failure, since the output might then not be JSON and parse would hide the
        // cause.
        ASSERT_EQ(result.exit_code, 1) << c.name << result.out << result.err;
        auto reply = json::parse(result.out);
        EXPECT_EQ(reply["message"], "could not check for updates") << c.name;
        EXPECT_NE(reply["detail"].get<std::string>().find(c.detail_part), std::string::npos) << c.name << reply.dump();
        expect_untouched(c.name);
        fs::remove_all(data);
    }
}

// An install killed while it copies the release beside the program leaves the program whole,
// and the next start removes the copy (its marked folder); what carries no marker stays: files
// and folders of a copy's name, a link and other names.
TEST_F(Updater, AnInstallKilledWhileCopyingLeavesNothingThatTheNextStartKeeps) {
    use_updater({url("/latest-{{target}}.json")});
    // 48 MiB, so that writing the copy takes long enough for the kill to land in the middle of it.
    const std::string content(48u << 20, 'k');
    publish(content);
    // The same variables that invoke() sets. They are repeated because this start does not go
    // through invoke() and its shell line.
    kv::test::Environment env = {{"HOME", (temp.path() / "home").string()},
                                 {"XDG_CONFIG_HOME", (temp.path() / "config").string()},
                                 {"XDG_DATA_HOME", data.string()},
                                 {"KELVANORE_TEST_COMMANDS", "1"},
                                 {"KELVANORE_TEST_UPDATER", (temp.path() / "updater.json").string()}};
    // The kill waits for an entry in bin/ whose name starts with this prefix. The local `run`
    // hides the function run() for the rest of the test.
    auto run = kv::test::run_and_kill_at(exe.string(), {"invoke", "update_install"}, env,
                                         kv::test::KillPoint{bin, ".kelvanore.update-", std::nullopt});
    ASSERT_TRUE(run.killed) << "the install ended before its copy appeared";
    const bool unchanged = same_file_bytes(exe, original);
    // The program may be wholly old or wholly new, since the kill can come just after the
    // replacement. Anything between the two is a failure.
    ASSERT_TRUE(unchanged || read_bytes(exe) == content) << "the program is half replaced";
    if (!unchanged) GTEST_SKIP() << "the kill came after the copy took the program's place";
    // The interrupted copy is there now. The listing below no longer has it, which shows that the
    // next start removed it.
    EXPECT_TRUE(fs::exists(run.entry));
    // "hElD42", "LiNk01" and the "Us3r" names have six characters after the prefix, like the name
    // of a copy, while "notes" has five. None of them was made by an install.
    const fs::path held = bin / ".kelvanore.update-hElD42";
    const fs::path linked = bin / ".kelvanore.update-LiNk01";
    const fs::path other = bin / ".kelvanore.update-notes";
    for (const fs::path& p : {held, other}) write_bytes(p, "partial");
    fs::create_directories(bin / ".kelvanore.update-Us3r01");
    write_bytes(bin / ".kelvanore.update-Us3r01" / "notes.txt", "mine");
    write_bytes(bin / ".kelvanore.update-Us3r02", "mine too");
    // The link leads to the program itself, so a cleanup that followed it would damage the
    // program. The last comparison of this test would notice.
    fs::create_symlink(exe, linked);
    // O_CLOEXEC keeps the descriptor out of the program started below, so the lock belongs to the
    // test alone until close releases it.
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Any command will do: the cleanup belongs to starting the program and not to updating.
    auto started = invoke("settings_get");
    ::close(fd);
    EXPECT_EQ(started.exit_code, 0) << started.err;
    auto listed = bin_listing();
    // Sorting goes by byte value, so capitals come before small letters: LiNk01, Us3r01, Us3r02,
    // hElD42, notes.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{".kelvanore.update-LiNk01", ".kelvanore.update-Us3r01",
                                                ".kelvanore.update-Us3r02", ".kelvanore.update-hElD42",
                                                ".kelvanore.update-notes", "kelvanore"}));
    EXPECT_EQ(read_bytes(bin / ".kelvanore.update-Us3r01" / "notes.txt"), "mine");
    EXPECT_TRUE(same_file_bytes(exe, original));
}

TEST(ReleaseDate, FormatsTheOffsetForm) {
    // The hour loses its leading zero and the offset gains seconds. A fraction loses its trailing
    // zeros, so .250 becomes .25, and a missing one becomes .0. A small "t" is accepted as the
    // separator.
    const std::pair<const char*, const char*> cases[] = {
        {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
        {"2025-03-01T19:05:07.250+02:30", "2025-03-01 19:05:07.25 +02:30:00"},
        {"0999-12-31t00:00:00.000000001-05:00", "0999-12-31 0:00:00.000000001 -05:00:00"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(kv::app::format_release_date(in), out) << in;
    // In order: no time, no offset, a month 13, a point without digits, an offset without its
    // colon, and text after the end.
    for (const char* bad : {"2025-03-01", "2025-03-01T09:05:00", "2025-13-01T09:05:00Z", "2025-03-01T09:05:00.Z",
                            "2025-03-01T09:05:00+0200", "2025-03-01T09:05:00Zx"}) {
        EXPECT_FALSE(kv::app::format_release_date(bad)) << bad;
    }
}

}  // namespace
