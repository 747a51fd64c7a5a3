#pragma once

// Faults placed at a step of another program's run rather than at a moment: the
// tracer fault_step (fault_step.cpp) counts the system calls that change a file,
// and a point inside each write that spans pages, in the order they come. A test
// lists them from one run, then runs again and again from the same start, killing
// or holding the program at each step in turn:
//
//     faults::StepRun run(program, arguments, folder);
//     const auto steps = run.steps();          // the list, from a run to the end
//     for (const faults::Step& step : *steps) {
//         ...the same start...
//         QVERIFY2(run.killAt(step.number), run.why());
//         ...check that nothing was lost...
//     }
//
// Needs FAULT_STEP, the tracer's path, defined by the build.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <optional>

namespace faults {

struct Step {
    int number = 0;
    QByteArray call; // "pwrite64", or "pwrite64+page" for the point after its first page
    QByteArray path; // the file, folder or name it works on
    bool inside() const { return call.endsWith("+page"); }
    QByteArray text() const { return QByteArray::number(number) + ' ' + call + ' ' + path; }
};

class StepRun {
public:
    StepRun(const QString& program, const QStringList& arguments, const QString& folder,
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
        : m_program(program), m_arguments(arguments), m_folder(folder), m_environment(environment)
    {
    }

    StepRun(const StepRun&) = delete;
    StepRun& operator=(const StepRun&) = delete;
    ~StepRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Counts every call of these names instead of the calls that change a file.
    void setCalls(const QStringList& calls) { m_calls = calls; }
    QStringList arguments() const { return m_arguments; }

    // Runs the program to its end and lists its steps; empty, with why(), when
    // it could not be traced or failed.
    std::optional<QList<Step>> steps()
    {
        QTemporaryFile list;
        if (!list.open()) {
            m_why = "cannot make the list file";
            return std::nullopt;
        }
        if (!run({QStringLiteral("--list"), list.fileName()}) || m_exitCode != 0) {
            m_why = "the traced run failed (exit " + QByteArray::number(m_exitCode) + "): " + m_why;
            return std::nullopt;
        }
        QList<Step> steps;
        for (const QByteArray& line : list.readAll().split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() >= 2)
                steps.append({parts[0].toInt(), parts[1],
                              line.sliced(parts[0].size() + 1 + parts[1].size()).trimmed()});
        }
        if (steps.isEmpty())
            m_why = "the run made no step";
        return steps.isEmpty() ? std::nullopt : std::optional(steps);
    }

    // Runs the program again and kills it as step n begins (inside a write, once
    // its first page is written); true when it died there.
    bool killAt(int n)
    {
        return run({QStringLiteral("--kill"), QString::number(n)}) && m_exitCode == 128 + 9 &&
               m_errors.contains("fault_step: killed at " + QByteArray::number(n) + ' ');
    }

    // Starts the program and returns once it is held at step n; resume() lets it go on.
    bool stopAt(int n)
    {
        if (!start({QStringLiteral("--stop"), QString::number(n)}))
            return false;
        const QByteArray said = "fault_step: stopped at " + QByteArray::number(n) + ' ';
        m_process.setReadChannel(QProcess::StandardError);
        while (!m_errors.contains(said)) {
            // Not a deadline: a guard against a hang, far beyond any machine's step.
            if (!m_process.waitForReadyRead(60000)) {
                m_process.waitForFinished(60000);
                m_errors += m_process.readAllStandardError();
                m_why = "step " + QByteArray::number(n) + " never came: " + m_errors;
                return false;
            }
            m_errors += m_process.readAllStandardError();
        }
        return true;
    }

    // Lets a program held by stopAt go on, and waits for its end.
    bool resume()
    {
        m_process.write("g");
        m_process.closeWriteChannel();
        return finish();
    }

    // The program's exit code (128 + signal when one ended it), and what it printed.
    int exitCode() const { return m_exitCode; }
    QByteArray output() const { return m_output; }
    const char* why() const { return m_why.constData(); }
    // What the tracer said, "fault_step: stopped at N CALL PATH" among it.
    QByteArray said() const { return m_errors; }

private:
    bool start(const QStringList& options)
    {
        m_errors.clear();
        m_output.clear();
        m_exitCode = -1;
        m_process.setWorkingDirectory(m_folder);
        m_process.setProcessEnvironment(m_environment);
        QStringList arguments = options;
        if (!m_calls.isEmpty())
            arguments << QStringLiteral("--calls") << m_calls.join(u',');
        arguments << QStringLiteral("--") << m_program << m_arguments;
        m_process.start(QStringLiteral(FAULT_STEP), arguments);
        if (!m_process.waitForStarted(60000)) {
            m_why = "cannot start the tracer: " + m_process.errorString().toUtf8();
            return false;
        }
        return true;
    }

    bool finish()
    {
        // A guard against a hang only.
        if (!m_process.waitForFinished(120000)) {
            m_process.kill();
            m_process.waitForFinished();
            m_why = "the traced program hung";
            return false;
        }
        m_errors += m_process.readAllStandardError();
        m_output = m_process.readAllStandardOutput();
        m_exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        m_why = m_errors;
        return m_exitCode != 124 && m_exitCode != 125;
    }

    bool run(const QStringList& options)
    {
        if (!start(options))
            return false;
        m_process.closeWriteChannel();
        return finish();
    }

    QString m_program;
    QStringList m_arguments;
    QString m_folder;
    QProcessEnvironment m_environment;
    QStringList m_calls;
    QProcess m_process;
    QByteArray m_errors;
    QByteArray m_output;
    QByteArray m_why;
    int m_exitCode = -1;
};

} // namespace faults
