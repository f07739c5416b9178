#pragma once

// A conversation holding every kind of transcript row and section, for pictures and benchmarks.
// Header-only: the test support library does not link the desktop.

#include "desktop/state/turncontroller.h"
#include "support/scriptedlinks.h"

#include <QCoreApplication>

namespace kestrel::test {

inline TurnPart fixturePart(const char *type, const QString &id, QString text = {})
{
    // Leaves every field other than type, id and text at its default; callers fill in the tool
    // fields on the returned part. An empty text is not assigned at all, so tool rows keep the
    // field's default rather than an explicitly set empty string.
    TurnPart p;
    p.type = QString::fromLatin1(type);
    p.id = id;
    if (!text.isEmpty())
        p.text = std::move(text);
    return p;
}

inline Wire::Event fixtureEvent(Wire::EventKind kind)
{
    return Wire::Event(kind);
}

// The rows of a short but complete turn.
inline QList<TurnPart> fixtureRows()
{
    // The order counts: scriptConversation() sends the last row a second time as the live one, so
    // the list has to end with the reasoning row r2. Ids are unique within the list, and a new row
    // needs an id of its own.
    QList<TurnPart> rows;
    // The attachments are part of the text itself: a blank line, then U+1F4CE and the file names
    // separated by a comma.
    rows.append(fixturePart("user", QStringLiteral("u1"),
                            QStringLiteral("Why does the build fail on CI but not here?\n\n\U0001F4CE ci-log.txt, screenshot.png")));
    rows.append(fixturePart("reasoning", QStringLiteral("r1"),
                            QStringLiteral("The log shows a linker error for the fuzz targets. Locally they are "
                                           "skipped because clang is missing, so the difference is the compiler.")));
    // One row with three Markdown blocks, a paragraph, a table and a fenced code block, so that a
    // single text row exercises each of those layouts.
    rows.append(fixturePart("text", QStringLiteral("t1"),
                            QStringLiteral("The CI image builds the fuzz targets with clang; this machine skips them.\n\n"
                                           "| Where | Compiler | Fuzz targets |\n|---|---|---|\n| CI | clang 16 | built |\n"
                                           "| here | gcc 12 | skipped |\n\n```sh\ncmake -S . -B build -DKESTREL_FUZZ=ON\n```")));
    TurnPart read = fixturePart("tool", QStringLiteral("k1"));
    read.tool = QStringLiteral("read");
    read.file = QStringLiteral("tests/fuzz/CMakeLists.txt");
    read.status = QStringLiteral("completed");
    rows.append(read);
    // The only tool row still running, and the only one with a title and a preview. The four tool
    // rows between them show the states completed, running and error.
    TurnPart bash = fixturePart("tool", QStringLiteral("k2"));
    bash.tool = QStringLiteral("bash");
    bash.status = QStringLiteral("running");
    bash.title = QStringLiteral("bash scripts/fuzz.sh 10");
    bash.preview = QStringLiteral("[1/12] Building CXX object lineframer_fuzz.o\n"
                                  "[2/12] Building CXX object inflate_fuzz.o");
    rows.append(bash);
    // This row names neither a file nor a title; what it has to show comes from the subagent
    // reference, whose id is that of the child session and not of this row.
    TurnPart task = fixturePart("tool", QStringLiteral("k3"));
    task.tool = QStringLiteral("task");
    task.status = QStringLiteral("completed");
    task.subagent = SubagentRef{QStringLiteral("child-1"), QStringLiteral("explore"),
                                QStringLiteral("Find where the fuzz targets are linked"), true};
    rows.append(task);
    TurnPart failedEdit = fixturePart("tool", QStringLiteral("k4"));
    failedEdit.tool = QStringLiteral("edit");
    failedEdit.file = QStringLiteral(".ci/run");
    failedEdit.status = QStringLiteral("error");
    rows.append(failedEdit);
    rows.append(fixturePart("reasoning", QStringLiteral("r2"),
                            QStringLiteral("Checking whether the image also needs libFuzzer's runtime…")));
    return rows;
}

// The agent asks which compiler to use: two options and an answer of the user's own.
inline Wire::Event fixtureQuestion()
{
    Wire::Event ask(Wire::EventKind::question);
    ask.question = QuestionRequest{
        QStringLiteral("q1"), std::nullopt,
        {QuestionItem{QStringLiteral("Which compiler should CI use for the fuzz targets?"), QStringLiteral("Compiler"),
                      {QuestionOption{QStringLiteral("clang"), QStringLiteral("Needed for libFuzzer")},
                       QuestionOption{QStringLiteral("gcc"), QStringLiteral("Skips the fuzz targets")}},
                      false, true}}};
    return ask;
}

// Fills the links so that a controller's load and watch give the whole fixture: rows, todos,
// changes, background jobs, usage, and a permission request or a question.
inline void scriptConversation(ScriptedLinks &links, const QList<TurnPart> &rows, bool question, Date now)
{
    // Events follow the order of rows, one part to an event, with the diff after them all. The
    // rows must not be empty, because constLast() below needs an element.
    QList<Wire::Event> load;
    for (const TurnPart &part : rows) {
        Wire::Event e(Wire::EventKind::part);
        e.part = part;
        load.append(e);
    }
    Wire::Event diff(Wire::EventKind::diff);
    // The three entries differ in which counts they carry: both 12 and 3, only the first (1), and
    // only the second (40) together with a status. Keep all three when changing the numbers, or
    // one of these cases goes untested.
    diff.diffs = QList<FileDiff>{FileDiff{QStringLiteral("tests/fuzz/CMakeLists.txt"), {}, 12, 3, {}},
                                 FileDiff{QStringLiteral(".ci/run"), {}, 1, {}, {}},
                                 FileDiff{QStringLiteral("scripts/old-fuzz.sh"), {}, {}, 40, QStringLiteral("deleted")}};
    load.append(diff);
    links.on(QStringLiteral("transcript"), load);

    // Each entry is a step of its own holding a single event, so the state builds up piece by
    // piece, and the request comes last, on top of a conversation that is already filled.
    QList<ScriptedLinks::Step> watch;
    Wire::Event todos(Wire::EventKind::todos);
    // One item for each of four statuses: completed, in_progress, cancelled and pending.
    todos.todos = QList<TodoItem>{TodoItem{QStringLiteral("1"), QStringLiteral("Read the CI log"), QStringLiteral("completed")},
                                  TodoItem{QStringLiteral("2"), QStringLiteral("Build the fuzz targets locally"), QStringLiteral("in_progress")},
                                  TodoItem{QStringLiteral("3"), QStringLiteral("Try gcc for the fuzzers"), QStringLiteral("cancelled")},
                                  TodoItem{QStringLiteral("4"), QStringLiteral("Fix the image"), QStringLiteral("pending")}};
    watch.append({todos});
    Wire::Event jobs(Wire::EventKind::background);
    // The dates are set back from now by 75 and 3700 instead of being fixed, so a view that
    // measures from the same now shows the same age for each job on any day.
    jobs.background = QList<BackgroundJob>{
        BackgroundJob{QStringLiteral("j1"), QStringLiteral("shell"), QStringLiteral("bash scripts/fuzz.sh 60"),
                      Date{now.sinceReference - 75}},
        BackgroundJob{QStringLiteral("j2"), QStringLiteral("subagent"), QStringLiteral("explore: linker flags"),
                      Date{now.sinceReference - 3700}}};
    watch.append({jobs});
    Wire::Event usage(Wire::EventKind::usage);
    usage.usage = TurnUsage{120000, 8000, 2000, 30000, 4000, 0.42, 200000};
    watch.append({usage});
    // The last part again: the session shows as running, thinking.
    Wire::Event live(Wire::EventKind::part);
    // Same id as the row already sent by the transcript script, so this is an update of r2 and not
    // a ninth row.
    live.part = rows.constLast();
    watch.append({live});
    if (question) {
        watch.append({fixtureQuestion()});
    } else {
        Wire::Event ask(Wire::EventKind::permission);
        PermissionRequest r;
        r.id = QStringLiteral("perm-1");
        r.permission = QStringLiteral("bash");
        r.patterns = QStringList{QStringLiteral("bash scripts/fuzz.sh 60")};
        r.always = QStringList{QStringLiteral("bash scripts/fuzz.sh *")};
        r.risk = QStringLiteral("medium");
        r.scopes = QList<PermissionScope>{
            PermissionScope{QStringLiteral("command"), QStringLiteral("This command"), {QStringLiteral("bash scripts/fuzz.sh 60")}},
            PermissionScope{QStringLiteral("prefix"), QStringLiteral("Anything starting with bash scripts/"),
                            {QStringLiteral("bash scripts/*")}}};
        ask.permission = r;
        // The single permission and the list are both filled. The list repeats the same request
        // three times, id included, which gives a queue of three; code that tells entries apart by
        // id will see only one.
        ask.permissions = QList<PermissionRequest>{r, r, r};
        watch.append({ask});
    }
    links.on(QStringLiteral("watch"), ScriptedLinks::Script{watch, true});
}

inline void settleEvents()
{
    // One pass is not enough, since handling an event can post others or resume a coroutine that
    // posts more. The fixed count also ends the loop when something keeps posting. processEvents()
    // does not wait here, so a timer that is not yet due stays pending.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

} // namespace kestrel::test
