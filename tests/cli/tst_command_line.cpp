#include "command_line.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTest>

#include <vector>

using Kind = cli::Request::Kind;
Q_DECLARE_METATYPE(Kind)

namespace {

// argv for a command line: the program's name, then the arguments.
struct Argv {
    explicit Argv(const QStringList& arguments)
    {
        storage.push_back("program");
        for (const QString& argument : arguments) {
            storage.push_back(argument.toStdString());
        }
        for (std::string& text : storage) {
            pointers.push_back(text.data());
        }
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }

    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

QStringList operandsOf(const cli::Request& request)
{
    QStringList operands;
    for (const std::string& operand : request.operands) {
        operands << QString::fromStdString(operand);
    }
    return operands;
}

} // namespace

class CommandLineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void qtOptionsAsQtTakesThem_data();
    void qtOptionsAsQtTakesThem();
};

void CommandLineTest::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("operands");

    QTest::newRow("nothing") << QStringList{} << Kind::Run << QStringList{};
    QTest::newRow("-h") << QStringList{"-h"} << Kind::Help << QStringList{};
    QTest::newRow("--help") << QStringList{"--help"} << Kind::Help << QStringList{};
    QTest::newRow("-v") << QStringList{"-v"} << Kind::Version << QStringList{};
    QTest::newRow("--version") << QStringList{"--version"} << Kind::Version << QStringList{};
    QTest::newRow("after a file") << QStringList{"a.hlp", "--help"} << Kind::Help
                                  << QStringList{"a.hlp"};
    QTest::newRow("the first decides")
        << QStringList{"--version", "--help"} << Kind::Version << QStringList{};
    QTest::newRow("files") << QStringList{"a.hlp", "b c.md"} << Kind::Run
                           << QStringList{"a.hlp", "b c.md"};

    // Only the four exact words: neither abbreviations nor bundles nor values.
    for (const char* word : {"-help", "--h", "-version", "--v", "-hv", "--help=yes", "-V", "-H"}) {
        QTest::newRow(word) << QStringList{word} << Kind::Run << QStringList{word};
    }
    // Qt's options are Qt's, and so are their values.
    QTest::newRow("-reverse") << QStringList{"-reverse"} << Kind::Run << QStringList{};
    QTest::newRow("--reverse file")
        << QStringList{"--reverse", "f"} << Kind::Run << QStringList{"f"};
    QTest::newRow("-platform's value")
        << QStringList{"-platform", "-h"} << Kind::Run << QStringList{};
    QTest::newRow("-stylesheet's value")
        << QStringList{"-stylesheet", "--version"} << Kind::Run << QStringList{};
    QTest::newRow("-title's value (xcb)")
        << QStringList{"-title", "-v", "f"} << Kind::Run << QStringList{"f"};
    QTest::newRow("after a Qt option")
        << QStringList{"-platform", "xcb", "--version"} << Kind::Version << QStringList{};
    QTest::newRow("-style=NAME") << QStringList{"-style=fusion", "-v"} << Kind::Version
                                 << QStringList{};
    QTest::newRow("-platform last")
        << QStringList{"f", "-platform"} << Kind::Run << QStringList{"f"};
    QTest::newRow("-platform=NAME is no Qt option")
        << QStringList{"-platform=xcb"} << Kind::Run << QStringList{"-platform=xcb"};
    // After "--" nothing is an option.
    QTest::newRow("--") << QStringList{"--", "-h", "-reverse", "--"} << Kind::Run
                        << QStringList{"-h", "-reverse", "--"};
    QTest::newRow("- alone") << QStringList{"-"} << Kind::Run << QStringList{"-"};
}

void CommandLineTest::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(Kind, kind);
    QFETCH(QStringList, operands);
    Argv argv(arguments);
    const cli::Request request = cli::parse(argv.argc(), argv.pointers.data());
    QCOMPARE(request.kind, kind);
    QCOMPARE(operandsOf(request), operands);
}

// The operands are what QApplication leaves in argv once it has taken its own
// options. The options only the xcb plugin takes (-title, -display, -name,
// -geometry, -icon, -visual, -nograb, -dograb) need an X display and are not
// rows here.
void CommandLineTest::qtOptionsAsQtTakesThem_data()
{
    QTest::addColumn<QStringList>("arguments");
    const QList<QStringList> rows = {
        {"-platform", "offscreen", "f"},
        {"--platform", "offscreen", "f"},
        {"-platformpluginpath", QLibraryInfo::path(QLibraryInfo::PluginsPath), "f"},
        {"-platformtheme", "none", "f"},
        {"-plugin", "none", "f"},
        {"-qwindowgeometry", "100x100", "f"},
        {"-qwindowtitle", "t", "f"},
        {"-qwindowicon", "i", "f"},
        {"-session", "s", "f"},
        {"-style", "fusion", "f"},
        {"-style=fusion", "f"},
        {"--style=fusion", "f"},
        {"-stylesheet", "none.qss", "f"},
        {"-stylesheet=none.qss", "f"},
        {"-reverse", "f"},
        {"-widgetcount", "f"},
        {"-testability", "f"},
        {"-qdevel", "f"},
        {"f", "-qwindowtitle"},
        {"f", "-style"},
        {"f", "-stylesheet"},
        {"-qmljsdebugger", "port:4242,block", "f"},
        {"-qmljsdebugger=port:4242", "f"},
        {"f", "-qmljsdebugger"},
        {"-platform=offscreen", "-sync", "f"},
        {"-hv", "f", "g"},
    };
    for (const QStringList& row : rows) {
        QTest::newRow(qPrintable(row.join(QLatin1Char(' ')))) << row;
    }
}

void CommandLineTest::qtOptionsAsQtTakesThem()
{
    QFETCH(QStringList, arguments);
    Argv argv(arguments);
    const QStringList operands = operandsOf(cli::parse(argv.argc(), argv.pointers.data()));

    int argc = argv.argc();
    QStringList left;
    {
        QApplication application(argc, argv.pointers.data());
        left = QCoreApplication::arguments().mid(1);
    }
    QCOMPARE(operands, left);
}

QTEST_APPLESS_MAIN(CommandLineTest)
#include "tst_command_line.moc"
