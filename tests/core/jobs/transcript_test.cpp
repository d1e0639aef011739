// The job transcript: the exact line of every kind and its escapes, what the reader skips, the
// limits, appends that stamp and count, failures that leave the record as it was, a line after a
// torn one, appends from eight threads, and a writer killed again and again mid-work.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/jobs/job_home.h"
#include "core/jobs/transcript.h"

namespace zorvik::jobs {
namespace {

namespace fs = std::filesystem;
using test::JobHome;

// Checks the transcript's encoder, decoder, tail reader and append against each other and against
// text put straight into transcript.jsonl. The TranscriptLines tests work on strings alone, while
// the fixture's tests create a job on disk, replace its file through write_transcript or grow it
// by appending, and then read it back. A created job already holds one event with seq 0, so the
// first append gets seq 1 and n appends leave n + 1 events. Appends update the caller's Job in
// place as well as the stored record, which is why tests that append keep a mutable Job and
// compare it with what is on disk.
class Transcript : public JobHome {
 protected:
  // Truncating drops the event that creating the job wrote, so a test knows every byte of the
  // file. The stream is a temporary, closed at the end of the statement, so the text has reached
  // the file before a read follows.
  void write_transcript(const Job& job, const std::string& text) {
    std::ofstream(folder(job) / "transcript.jsonl", std::ios::binary | std::ios::trunc) << text;
  }
  // A failed read is recorded as a test failure and answered with an empty list, so the caller
  // runs on. Tests that expect a failure call read_transcript themselves.
  std::vector<TranscriptEvent> read(const Job& job, std::size_t limit = 5000) {
    auto events = read_transcript(store, job.id, limit);
    if (!events) ADD_FAILURE() << events.error().message;
    return events ? *events : std::vector<TranscriptEvent>{};
  }
};

// An encoding failure comes back as text that equals no expected line, so the comparison in the
// calling test fails and shows the reason.
std::string line_of(TranscriptBody body, std::uint64_t ts = 7, std::uint64_t seq = 3) {
  auto line = encode_transcript_event(TranscriptEvent{std::move(body), ts, seq});
  return line ? *line : "encode failed: " + line.error().message;
}

TEST(TranscriptLines, EveryKindWritesKindItsOwnKeysTsAndSeqInThatOrder) {
  // The expected lines carry line_of's defaults, ts 7 and seq 3. The two Action rows pin down that
  // the error key is written either way: null when there is no error, a string when there is one.
  const std::vector<std::pair<TranscriptBody, std::string>> rows = {
      {UserPrompt{"hi"}, R"({"kind":"user_prompt","text":"hi","ts":7,"seq":3})"},
      {PlanStarted{1}, R"({"kind":"plan_started","plan_revision":1,"ts":7,"seq":3})"},
      {PlanUpdated{2, "+s3"}, R"({"kind":"plan_updated","plan_revision":2,"change_summary":"+s3","ts":7,"seq":3})"},
      {Action{"s1", "files.read", "path=a", 10, 20, 30, "ok", std::nullopt},
       R"({"kind":"action","step_id":"s1","action_name":"files.read","argument_summary":"path=a","tokens_in":10,)"
       R"("tokens_out":20,"cost_cents":30,"observation":"ok","error":null,"ts":7,"seq":3})"},
      {Action{"s1", "a", "", 0, 0, 0, "", std::string("denied")},
       R"({"kind":"action","step_id":"s1","action_name":"a","argument_summary":"","tokens_in":0,"tokens_out":0,)"
       R"("cost_cents":0,"observation":"","error":"denied","ts":7,"seq":3})"},
      {Reflection{4, true, "ok"},
       R"({"kind":"reflection","plan_revision":4,"goal_achieved":true,"notes":"ok","ts":7,"seq":3})"},
      {ApprovalRequested{"s2", "mail.send"},
       R"({"kind":"approval_requested","step_id":"s2","action_name":"mail.send","ts":7,"seq":3})"},
      {ApprovalGranted{"s2", "mail.send"},
       R"({"kind":"approval_granted","step_id":"s2","action_name":"mail.send","ts":7,"seq":3})"},
      {ApprovalDenied{"s2", "mail.send"},
       R"({"kind":"approval_denied","step_id":"s2","action_name":"mail.send","ts":7,"seq":3})"},
      {Pause{"app_restart"}, R"({"kind":"pause","reason":"app_restart","ts":7,"seq":3})"},
      {Resume{}, R"({"kind":"resume","ts":7,"seq":3})"},
      {Cancel{}, R"({"kind":"cancel","ts":7,"seq":3})"},
      {Done{"all set"}, R"({"kind":"done","summary":"all set","ts":7,"seq":3})"},
      {Failed{"budget"}, R"({"kind":"failed","reason":"budget","ts":7,"seq":3})"},
  };
  for (const auto& [body, expected] : rows) {
    EXPECT_EQ(line_of(body), expected);
    // Each line reads back as the event it was written from.
    const auto read = decode_transcript_line(expected);
    ASSERT_TRUE(read) << expected;
    EXPECT_EQ(*read, (TranscriptEvent{body, 7, 3}));
  }
}

TEST(TranscriptLines, TextsEscapeQuoteBackslashAndControlsAndKeepEverythingElseRaw) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"say \"hi\"", R"(say \"hi\")"},
      {"C:\\dir", R"(C:\\dir)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("a\x01z", 3), R"(a\u0001z)"},
      {std::string("\x1f"), R"(\u001f)"},
      {"del\x7f", "del\x7f"},
      {"caf\u00e9 \u2014 \U0001F600 /", "caf\u00e9 \u2014 \U0001F600 /"},
  };
  for (const auto& [text, escaped] : rows)
    EXPECT_EQ(line_of(Done{text}), R"({"kind":"done","summary":")" + escaped + R"(","ts":7,"seq":3})");
  // The byte 0xff can occur nowhere in valid UTF-8. The encoder has to refuse it, because a line
  // holding it would make the reader fail instead of skipping that line.
  auto refused = encode_transcript_event(TranscriptEvent{Done{"bad \xff"}, 1, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "parse");
  EXPECT_TRUE(refused.error().message.starts_with("encode jsonl: ")) << refused.error().message;
}

TEST_F(Transcript, TheReaderSkipsLinesThatDoNotHoldOneEventAndReadsTheRest) {
  const Job job = created(JobStatus::running, clock);
  struct Row {
    std::string line;
    bool read;
  };
  // Readable rows carry the seqs 0, 2, 3, 4, 5 and 6, while refused rows carry 1 or no seq, so a
  // row wrongly accepted shows up in the list below. Unknown keys and any key order are accepted;
  // repeated keys, trailing text and missing required keys are not. The revision 4294967296 is
  // 2^32, one more than 32 unsigned bits can hold.
  const std::vector<Row> rows = {
      {R"({"kind":"cancel","ts":1,"seq":0})", true},
      {R"({"kind":"Cancel","ts":1,"seq":1})", false},
      {R"({"kind":"shrug","ts":1,"seq":1})", false},
      {R"({"ts":1,"seq":1})", false},
      {R"({"kind":"cancel","kind":"cancel","ts":1,"seq":1})", false},
      {R"({"kind":"pause","reason":"a","reason":"b","ts":1,"seq":1})", false},
      {R"({"kind":"cancel","ts":1,"seq":1} x)", false},
      {R"({"kind":"cancel","ts":1,"seq":1}{})", false},
      {R"(["cancel",1,1])", false},
      {R"({"kind":"action","step_id":"s","action_name":"a","argument_summary":"","tokens_in":-1,"tokens_out":0,"cost_cents":0,"ts":1,"seq":1})",
       false},
      {R"({"kind":"action","step_id":"s","action_name":"a","argument_summary":"","tokens_out":0,"cost_cents":0,"ts":1,"seq":1})",
       false},
      {R"({"kind":"plan_started","plan_revision":4294967296,"ts":1,"seq":1})", false},
      {R"({"kind":"plan_started","plan_revision":1.5,"ts":1,"seq":1})", false},
      {R"({"kind":"done","ts":1,"seq":1})", false},
      {R"({"kind":"done","summary":"s","ts":1})", false},
      {"", false},
      {"   \t", false},
      {R"({"seq":2,"ts":1,"summary":"last key first","extra":[1,{"a":null}],"kind":"done"})", true},
      {R"({"kind":"action","step_id":"s","action_name":"a","argument_summary":"","tokens_in":1,"tokens_out":2,"cost_cents":3,"ts":1,"seq":3})",
       true},
      {R"({"kind":"action","step_id":"s","action_name":"a","argument_summary":"","tokens_in":1,"tokens_out":2,"cost_cents":3,"observation":"o","error":null,"ts":1,"seq":4})",
       true},
      {R"({"kind":"resume","ts":1,"seq":5})"
       "\r",
       true},
      {R"({"kind":"cancel","ts":1,"seq":6})", true},  // the last line, without a line feed
  };
  std::string text;
  // Line feeds go between the rows only, so the last row also tests a final line that has none.
  for (std::size_t i = 0; i < rows.size(); ++i) text += rows[i].line + (i + 1 < rows.size() ? "\n" : "");
  write_transcript(job, text);
  const auto events = read(job);
  std::vector<std::uint64_t> seqs;
  for (const auto& event : events) seqs.push_back(event.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 2, 3, 4, 5, 6}));
  // Stops the test here if the count is off, since the lines below index into the list.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1].body, TranscriptBody(Done{"last key first"}));
  // This row left out observation and error, which read as an empty text and no error. The next
  // one wrote error as null, which reads as no error too.
  EXPECT_EQ(events[2].body, TranscriptBody(Action{"s", "a", "", 1, 2, 3, "", std::nullopt}));
  EXPECT_EQ(events[3].body, TranscriptBody(Action{"s", "a", "", 1, 2, 3, "o", std::nullopt}));
}

TEST_F(Transcript, TheReaderKeepsTheLastEventsUpToItsLimit) {
  Job job = created(JobStatus::running, clock);
  // Twenty-nine appends after the event from creation make 30 events, with seqs 0 to 29.
  for (int i = 1; i < 30; ++i) ASSERT_TRUE(append_transcript_event(store, job, Pause{std::to_string(i)}));
  const auto seqs = [&](std::size_t limit) {
    std::vector<std::uint64_t> out;
    for (const auto& event : read(job, limit)) out.push_back(event.seq);
    return out;
  };
  // Of the seqs 0 to 29, the last twenty are 10 to 29, still oldest first. A limit of 0 gives
  // nothing, and 31, one more than there are, gives all 30.
  std::vector<std::uint64_t> last_twenty;
  for (std::uint64_t s = 10; s < 30; ++s) last_twenty.push_back(s);
  EXPECT_EQ(seqs(20), last_twenty);
  EXPECT_EQ(seqs(0), std::vector<std::uint64_t>{});
  EXPECT_EQ(seqs(31).size(), 30u);
  EXPECT_EQ(seqs(31).front(), 0u);
}

// The tail is read from the end in blocks: whatever the limit, it must answer what a forward
// read of every line answers, across block edges, lines longer than a block, bad lines in the
// middle, carriage returns and a torn last line.
TEST_F(Transcript, TheTailReadFromTheEndAnswersWhatAForwardReadOfEveryLineAnswers) {
  const Job job = created(JobStatus::running, clock);
  // The fixed seed makes the same text on every run, so a failure can be repeated.
  std::mt19937 random(11);
  std::string text;
  // Goes up only for lines that hold an event, so at the end it is also the number of events the
  // file should give.
  std::uint64_t seq = 0;
  for (int i = 0; i < 900; ++i) {
    switch (random() % 9) {
      case 0:  // a bad line in the middle
        text += R"({"kind":"done","ts":1,"seq":1})";
        break;
      case 1:  // a line longer than a read block
        // The text is 70,000 to 159,999 characters long.
        text += line_of(Done{std::string(70000 + random() % 90000, 'x')}, 1, seq++);
        break;
      case 2:
        text += line_of(Resume{}, 1, seq++) + "\r";
        break;
      case 3:
        text += "   ";
        break;
      default:
        text += line_of(Pause{std::string(random() % 400, 'p')}, 1, seq++);
    }
    text += "\n";
  }
  text += R"({"kind":"action","step_id":"s)";  // torn by a write cut short
  write_transcript(job, text);

  std::vector<TranscriptEvent> forward;
  // The plain reading that the tail is measured against. For the torn last line find gives npos,
  // the largest size, so min turns it into the end of the text; stepping to end + 1 then passes
  // the size and ends the loop.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto event = decode_transcript_line(line)) forward.push_back(std::move(*event));
    at = end + 1;
  }
  // Checks the yardstick itself: if a bad, blank or torn line had decoded, or a good one had not,
  // the comparisons below would prove nothing.
  ASSERT_EQ(forward.size(), seq);
  for (const std::size_t limit :
       {std::size_t{1}, std::size_t{2}, std::size_t{37}, std::size_t{300}, forward.size(), forward.size() + 5}) {
    const auto events = read(job, limit);
    const std::size_t expected = std::min(limit, forward.size());
    ASSERT_EQ(events.size(), expected) << "limit " << limit;
    // Compares with the last events of the forward read. With 300 as the limit that is its final
    // 300; with a limit above the total it is the whole list.
    EXPECT_TRUE(std::equal(events.begin(), events.end(), forward.end() - static_cast<std::ptrdiff_t>(expected)))
        << "limit " << limit;
  }
}

TEST_F(Transcript, ABytePastUtf8InALineTheTailReachesFailsTheRead) {
  const Job job = created(JobStatus::running, clock);
  // The bad line lies among the last events, far from the end in bytes.
  std::string text = line_of(Cancel{}, 1, 0) + "\n" + "{\"kind\":\"done\",\"summary\":\"\xff\"}\n";
  // Adds 399 good events after the bad line. A limit of 399 is met by seqs 1 to 399 without that
  // line, while 400 needs the event with seq 0, which lies beyond it.
  for (std::uint64_t s = 1; s < 400; ++s) text += line_of(Pause{std::string(300, 'p')}, 1, s) + "\n";
  write_transcript(job, text);
  auto failed = read_transcript(store, job.id, 400);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "io");
  EXPECT_EQ(failed.error().message, "read transcript: stream did not contain valid UTF-8");
  // A tail that stops short of it reads.
  ASSERT_TRUE(read_transcript(store, job.id, 399));
  EXPECT_EQ(read_transcript(store, job.id, 399)->front().seq, 1u);
}

TEST_F(Transcript, AMissingTranscriptIsEmptyAndOneThatIsNotUtf8FailsWhole) {
  const Job job = created(JobStatus::running, clock);
  fs::remove(folder(job) / "transcript.jsonl");
  EXPECT_TRUE(read(job).empty());
  // No job has this id, and the answer is still an empty list, not an error.
  EXPECT_TRUE(read_transcript(store, "job_000000000000", 10)->empty());
  // Here the bad byte is in the last line, which has no line feed. The good cancel event before it
  // is not returned either.
  write_transcript(job,
                   std::string("{\"kind\":\"cancel\",\"ts\":1,\"seq\":0}\n{\"kind\":\"done\",\"summary\":\"\xff\"}"));
  auto failed = read_transcript(store, job.id, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "io");
  EXPECT_TRUE(failed.error().message.starts_with("read transcript: ")) << failed.error().message;
}

TEST_F(Transcript, AnAppendStampsTheEventCountsItAndRewritesTheRecord) {
  Job job = created(JobStatus::running, clock);
  clock += 40;
  // The ts of 99 and seq of 42 passed in must be overwritten: the event takes the clock's time and
  // seq 1, the next after creation's 0.
  auto stored_event = append_transcript_event(store, job, TranscriptEvent{Pause{"user_intervention_needed"}, 99, 42});
  ASSERT_TRUE(stored_event) << stored_event.error().message;
  EXPECT_EQ(stored_event->ts, clock);
  EXPECT_EQ(stored_event->seq, 1u);
  EXPECT_EQ(job.transcriptCount, 2u);
  const Job on_disk = stored(job);
  EXPECT_EQ(on_disk.transcriptCount, 2u);
  EXPECT_EQ(on_disk.updatedAt, clock);
  EXPECT_EQ(on_disk.lastHeartbeat, clock);
  EXPECT_EQ(lines(job).back(),
            R"({"kind":"pause","reason":"user_intervention_needed","ts":)" + std::to_string(clock) + R"(,"seq":1})");
}

TEST_F(Transcript, AnAppendToAJobWithoutItsFolderFailsAndLeavesTheRecordAsItWas) {
  Job job = created(JobStatus::running, clock);
  fs::remove_all(folder(job));
  const Job before = job;
  // Moves the clock so that a record stamped before the failure was noticed would differ from the
  // copy taken above.
  clock += 5;
  auto appended = append_transcript_event(store, job, Cancel{});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, "io");
  EXPECT_TRUE(appended.error().message.starts_with("open " + (folder(job) / "transcript.jsonl").string() + ": "))
      << appended.error().message;
  EXPECT_EQ(job, before);
  EXPECT_FALSE(fs::exists(folder(job)));
}

TEST_F(Transcript, ALineAfterOneAWriteLeftTornStartsOnALineOfItsOwn) {
  Job job = created(JobStatus::running, clock);
  // Leaves half a line without a line feed. If the next append simply went on from there, both
  // would form one unreadable line and the resume event would be lost. The torn line uses up no
  // number, so resume gets seq 1.
  std::ofstream(folder(job) / "transcript.jsonl", std::ios::app) << R"({"kind":"action","step_id":"s)";
  ASSERT_TRUE(append_transcript_event(store, job, Resume{}));
  const auto events = read(job);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].body, TranscriptBody(Resume{}));
  EXPECT_EQ(events[1].seq, 1u);
}

TEST_F(Transcript, EightThreadsAppendingToEightJobsWriteWholeLinesWithoutGaps) {
  constexpr int kJobs = 8;
  constexpr int kAppends = 60;
  std::vector<Job> jobs;
  // All jobs are created before any thread starts, because the threads hold references into this
  // vector and its growth could move the jobs.
  for (int i = 0; i < kJobs; ++i) jobs.push_back(created(JobStatus::running, clock));
  {
    // The jthreads join when this block ends, so the checks after it run once every append is
    // done.
    std::vector<std::jthread> threads;
    for (Job& job : jobs) {
      threads.emplace_back([this, &job] {
        for (int n = 0; n < kAppends; ++n) {
          auto appended = append_transcript_event(
              store, job, Action{"s1", "files.read", std::string(200, 'a' + n % 26), 1, 2, 3, "seen", std::nullopt});
          if (!appended) ADD_FAILURE() << appended.error().message;
        }
      });
    }
  }
  for (const Job& job : jobs) {
    const auto text_lines = lines(job);
    const auto events = read(job);
    // Creation's line and 60 appends make 61 lines, and each must decode, with seqs 0 to 60.
    ASSERT_EQ(text_lines.size(), static_cast<std::size_t>(kAppends + 1));
    ASSERT_EQ(events.size(), text_lines.size());
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, i);
    EXPECT_EQ(stored(job).transcriptCount, static_cast<std::uint64_t>(kAppends + 1));
  }
}

// A child appends events and saves plans without end until it is killed; whatever moment the
// kill lands on, the files stay readable and the transcript's count is right or one behind.
TEST_F(Transcript, AWriterKilledAtAnyMomentLeavesReadableFilesAndAGaplessTranscript) {
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> pause_us(200, 30000);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    Job job = created(JobStatus::running, clock);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only by _exit or the kill, so it never returns into the test framework it
    // was forked with. Exit codes 3 and 4 tell a failed append from a failed plan save.
    if (child == 0) {
      Plan plan;
      for (std::uint32_t n = 0;; ++n) {
        if (!append_transcript_event(store, job, Pause{"round " + std::to_string(n)})) ::_exit(3);
        plan.steps.push_back(test::step("s" + std::to_string(n)));
        plan.revision = n;
        if (!save_plan(store, job.id, plan)) ::_exit(4);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that ended by itself was not killed mid-work, so the round would show nothing; its
    // exit code names the step that failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << WEXITSTATUS(status);

    // The child changed its own copy of the job after the fork, so the parent's copy is stale and
    // the state must come from disk.
    auto state = job_store_load(store, job.id);
    ASSERT_TRUE(state) << state.error().message;
    auto plan = job_store_load_plan(store, job.id);
    ASSERT_TRUE(plan) << plan.error().message;
    const auto text_lines = lines(job);
    const auto events = read(job);
    ASSERT_GE(events.size() + 1, text_lines.size());  // at most the last line torn
    // Leaves out the last line, the only one the kill may have cut short.
    for (std::size_t i = 0; i + 1 < text_lines.size(); ++i)
      EXPECT_TRUE(decode_transcript_line(text_lines[i])) << text_lines[i];
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq, i);
    // A kill between writing the line and rewriting the record leaves the count one behind, for
    // example 5 events against a count of 4. A count ahead of the events would mean a lost line
    // and fails.
    EXPECT_TRUE(state->transcriptCount == events.size() || state->transcriptCount + 1 == events.size())
        << state->transcriptCount << " against " << events.size() << " lines";
  }
}

}  // namespace
}  // namespace zorvik::jobs
