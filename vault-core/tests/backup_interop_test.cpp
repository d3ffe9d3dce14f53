// Backups against the age program: it reads what we write, we read what it
// writes. age takes a passphrase only from a terminal, so it runs on a
// pseudo-terminal here.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vault_core/backup.hpp"

namespace backup_interop_test {

using namespace vault_core;
namespace fs = std::filesystem;

namespace {

struct AgeRun {
  // Stays -1 when the fork fails, and is also the value for a child that did not exit by itself,
  // so it cannot be taken for success.
  int status = -1;
  std::string transcript;
};

// Runs age with `args`, answering every passphrase prompt with `passphrase`.
AgeRun run_age(const std::vector<std::string>& args, const std::string& passphrase) {
  AgeRun run;
  int master = -1;
  // The child gets the new terminal as its controlling terminal and as its standard streams, so
  // prompts and error messages both arrive at master.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("age"));
    // The pointers lead into args, which stays alive until execvp replaces the process. The casts
    // are needed because execvp takes pointers to non-const characters.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("age", argv.data());
    // Reached only when execvp fails, for example because age is not installed. _exit leaves
    // without running exit handlers or flushing buffers copied from the test process.
    _exit(127);
  }
  std::size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // Waits at most 200 ms at a time, so the deadline is looked at again even when age prints
    // nothing.
    if (poll(&p, 1, 200) > 0) {
      char buf[512];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the child closed the terminal
      run.transcript.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t prompts = 0;
    // Leaving out the first letter matches "Passphrase" and "passphrase" alike. The whole
    // transcript is counted again each time because a prompt may arrive split over two reads.
    for (std::size_t at = 0; (at = run.transcript.find("assphrase", at)) != std::string::npos; ++at) ++prompts;
    // Sends one line per prompt not yet answered. With -p age asks a second time to confirm, so
    // two prompts and one answer mean one more line.
    while (answered < prompts) {
      const std::string line = passphrase + "\n";
      EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ++answered;
    }
  }
  // Closing comes before waiting: it hangs up the terminal, so a child still sitting at a prompt
  // after the deadline is told to end and waitpid can return.
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, ByteView data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A backup larger than one 64 KiB chunk, with history and non-ASCII text.
BackupFile sample() {
  BackupFile f;
  f.accountId = "a1b2c3";
  f.exportedAt = 1765000000123;
  // The contents depend on i alone, so repeated calls give equal backups. The notes field alone
  // adds more than 120 bytes per item, over 48,000 in total.
  for (int i = 0; i < 400; ++i) {
    BackupItem it;
    it.vault = i % 2 ? "v-one" : "v-two";
    it.id = "item-" + std::to_string(i);
    it.kind = i % 7 == 0 ? item::Kind::Note : item::Kind::Login;
    // Quotes, backslashes, line breaks and tabs in these fields force the JSON writer to escape,
    // and the dash and umlaut add multi-byte text.
    it.fields["title"] = {SecureString("Entry \"" + std::to_string(i) + "\" — Zürich"), item::FieldKind::Text};
    it.fields["password"] = {SecureString("pw\\" + std::to_string(i * 7919)), item::FieldKind::Secret};
    it.fields["notes"] = {SecureString(std::string(120, 'n') + "\nline two\t"), item::FieldKind::Notes};
    // Items 0, 5, 10 and so on carry an old password, so entries with and without history are both
    // covered.
    if (i % 5 == 0) it.history.push_back({"password", SecureString("old-" + std::to_string(i)), {1700000000000, 2, "dev"}});
    f.items.push_back(std::move(it));
  }
  return f;
}

class AgeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("telvar-backup-interop-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The check mark makes the passphrase multi-byte, so both programs must derive the key from the
// same UTF-8 bytes.
constexpr const char* kPass = "interop passphrase ✓";

}  // namespace

TEST_F(AgeProgram, ReadsOurBackups) {
  const BackupFile f = sample();
  const auto sealed = backup::encrypt_with_work_factor(f, kPass, backup::kWorkFactor);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  write_file(dir_ / "ours.age", *sealed);
  const AgeRun r = run_age({"-d", "-o", (dir_ / "out.json").string(), (dir_ / "ours.age").string()}, kPass);
  ASSERT_EQ(r.status, 0) << r.transcript;
  SecureString json;
  backup::write_backup_file(json, f);
  const Bytes out = read_file(dir_ / "out.json");
  // Proves that the sample crossed two chunk edges; a smaller one would leave the chunk sequence
  // untested.
  EXPECT_GT(out.size(), 2 * backup::age::kChunkLen);
  // Byte for byte what the writer produces, so age recovered the document without loss.
  EXPECT_EQ(as_text(out), json.view());

  const AgeRun wrong = run_age({"-d", "-o", (dir_ / "wrong.json").string(), (dir_ / "ours.age").string()},
                            "another passphrase");
  EXPECT_NE(wrong.status, 0);
}

TEST_F(AgeProgram, WeReadItsFiles) {
  const BackupFile f = sample();
  SecureString json;
  backup::write_backup_file(json, f);
  write_file(dir_ / "plain.json", as_bytes(json.view()));
  AgeRun r = run_age({"-p", "-o", (dir_ / "theirs.age").string(), (dir_ / "plain.json").string()}, kPass);
  ASSERT_EQ(r.status, 0) << r.transcript;
  const Bytes theirs = read_file(dir_ / "theirs.age");
  const auto back = backup::decrypt(theirs, kPass);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, f);
  // The same passphrase without its final space and check mark.
  const auto wrong = backup::decrypt(theirs, "interop passphrase");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "Backup: wrong passphrase, or not a passphrase-encrypted backup");

  // A passphrase file whose payload is no backup document.
  write_file(dir_ / "note.txt", as_bytes("just a note\n"));
  r = run_age({"-p", "-o", (dir_ / "note.age").string(), (dir_ / "note.txt").string()}, kPass);
  ASSERT_EQ(r.status, 0) << r.transcript;
  // The passphrase is right and decryption works, so the error must speak of the content and not
  // of the passphrase.
  const auto note = backup::decrypt(read_file(dir_ / "note.age"), kPass);
  ASSERT_FALSE(note.has_value());
  EXPECT_EQ(note.error().text(), "Backup: not a Telvar vault backup");

  // The armoured text form is not read.
  r = run_age({"-p", "-a", "-o", (dir_ / "armoured.age").string(), (dir_ / "plain.json").string()}, kPass);
  ASSERT_EQ(r.status, 0) << r.transcript;
  // The right passphrase does not help: the text form is turned away at the header.
  const auto armoured = backup::decrypt(read_file(dir_ / "armoured.age"), kPass);
  ASSERT_FALSE(armoured.has_value());
  EXPECT_TRUE(armoured.error().text().starts_with("Backup: not an age file: ")) << armoured.error().text();
}

}  // namespace backup_interop_test
