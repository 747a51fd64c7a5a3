/*
 * Checks how cli::parse and cli::qtOptionValue read a command line, with tables of argument lists.
 * Each table's rows go through Argv, which turns Qt strings into the argc and argv a real main
 * would get. One test compares against results written in the rows, another against what
 * QApplication itself leaves over, and the last looks up the value of a single Qt option. No
 * application object exists while the cli functions run, and where one is needed the test makes it
 * afterwards.
 */
#include "command_line.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTest>

#include <vector>

using namespace Qt::StringLiterals;

using Kind = cli::Request::Kind;
// Lets Kind be a column type that QFETCH reads back. The macro specialises a Qt template, so it
// has to stay outside the unnamed namespace.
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
        // Pointers are taken only once storage is complete: a push_back can reallocate and move
        // the strings, and a short string keeps its characters inside itself, so earlier pointers
        // would dangle. For the same reason storage must not change afterwards.
        for (std::string& text : storage) {
            pointers.push_back(text.data());
        }
        // C and C++ promise that argv[argc] is null. argc() counts storage, so this extra entry is
        // not included.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }

    std::vector<std::string> storage;
    // These point into storage, which owns the text. QApplication may rearrange this array when it
    // removes its options, and the strings stay alive regardless.
    std::vector<char*> pointers;
};

// Converts back from UTF-8, the encoding toStdString produced, so that QCOMPARE can compare the
// result with a QStringList.
QStringList operandsOf(const cli::Request& request)
{
    QStringList operands;
    for (const std::string& operand : request.operands) {
        operands << QString::fromStdString(operand);
    }
    return operands;
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first, to fill its table; the test then runs once per row.
class CommandLineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void qtOptionsAsQtTakesThem_data();
    void qtOptionsAsQtTakesThem();
    void qtOptionValue_data();
    void qtOptionValue();
};

void CommandLineTest::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QStringList>("operands");

    QTest::newRow("nothing") << QStringList{} << Kind::Run << QStringList{};
    QTest::newRow("-h") << QStringList{u"-h"_s} << Kind::Help << QStringList{};
    QTest::newRow("--help") << QStringList{u"--help"_s} << Kind::Help << QStringList{};
    QTest::newRow("-v") << QStringList{u"-v"_s} << Kind::Version << QStringList{};
    QTest::newRow("--version") << QStringList{u"--version"_s} << Kind::Version << QStringList{};
    QTest::newRow("after a file") << QStringList{u"a.hlp"_s, u"--help"_s} << Kind::Help
                                  << QStringList{u"a.hlp"_s};
    // Both words are valid requests, so this row fixes the order: --version comes first and --help
    // no longer matters.
    QTest::newRow("the first decides")
        << QStringList{u"--version"_s, u"--help"_s} << Kind::Version << QStringList{};
    QTest::newRow("files") << QStringList{u"a.hlp"_s, u"b c.md"_s} << Kind::Run
                           << QStringList{u"a.hlp"_s, u"b c.md"_s};

    // Only the four exact words: neither abbreviations nor bundles nor values.
    for (const char* word : {"-help", "--h", "-version", "--v", "-hv", "--help=yes", "-V", "-H"}) {
        // The same list serves as input and expected operands: "-hv" must come back whole as an
        // operand, with the kind still Run.
        const QStringList arguments{QString::fromLatin1(word)};
        QTest::newRow(word) << arguments << Kind::Run << arguments;
    }
    // Qt's options are Qt's, and so are their values.
    QTest::newRow("-reverse") << QStringList{u"-reverse"_s} << Kind::Run << QStringList{};
    QTest::newRow("--reverse file")
        << QStringList{u"--reverse"_s, u"f"_s} << Kind::Run << QStringList{u"f"_s};
    // -platform takes the next word whatever it looks like, so -h is neither a request for help
    // nor an operand.
    QTest::newRow("-platform's value")
        << QStringList{u"-platform"_s, u"-h"_s} << Kind::Run << QStringList{};
    QTest::newRow("-stylesheet's value")
        << QStringList{u"-stylesheet"_s, u"--version"_s} << Kind::Run << QStringList{};
    QTest::newRow("-title's value (xcb)")
        << QStringList{u"-title"_s, u"-v"_s, u"f"_s} << Kind::Run << QStringList{u"f"_s};
    QTest::newRow("after a Qt option")
        << QStringList{u"-platform"_s, u"xcb"_s, u"--version"_s} << Kind::Version << QStringList{};
    QTest::newRow("-style=NAME") << QStringList{u"-style=fusion"_s, u"-v"_s} << Kind::Version
                                 << QStringList{};
    // With no word left to be its value, -platform is still dropped from the operands.
    QTest::newRow("-platform last")
        << QStringList{u"f"_s, u"-platform"_s} << Kind::Run << QStringList{u"f"_s};
    QTest::newRow("-platform=NAME is no Qt option")
        << QStringList{u"-platform=xcb"_s} << Kind::Run << QStringList{u"-platform=xcb"_s};
    // After "--" nothing is an option.
    QTest::newRow("--") << QStringList{u"--"_s, u"-h"_s, u"-reverse"_s, u"--"_s} << Kind::Run
                        << QStringList{u"-h"_s, u"-reverse"_s, u"--"_s};
    QTest::newRow("- alone") << QStringList{u"-"_s} << Kind::Run << QStringList{u"-"_s};
}

void CommandLineTest::parse()
{
    // QFETCH finds a column by the variable's name and type, so both must match the addColumn
    // calls.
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
    // No expected operands are given here, because the test takes them from QApplication. Rows
    // that don't choose a platform through -platform use whatever the environment selects, which
    // must be one Qt can start.
    const QList<QStringList> rows = {
        {u"-platform"_s, u"offscreen"_s, u"f"_s},
        {u"--platform"_s, u"offscreen"_s, u"f"_s},
        {u"-platformpluginpath"_s, QLibraryInfo::path(QLibraryInfo::PluginsPath), u"f"_s},
        {u"-platformtheme"_s, u"none"_s, u"f"_s},
        {u"-plugin"_s, u"none"_s, u"f"_s},
        {u"-qwindowgeometry"_s, u"100x100"_s, u"f"_s},
        {u"-qwindowtitle"_s, u"t"_s, u"f"_s},
        {u"-qwindowicon"_s, u"i"_s, u"f"_s},
        {u"-session"_s, u"s"_s, u"f"_s},
        {u"-style"_s, u"fusion"_s, u"f"_s},
        {u"-style=fusion"_s, u"f"_s},
        {u"--style=fusion"_s, u"f"_s},
        {u"-stylesheet"_s, u"none.qss"_s, u"f"_s},
        {u"-stylesheet=none.qss"_s, u"f"_s},
        {u"-reverse"_s, u"f"_s},
        {u"-widgetcount"_s, u"f"_s},
        {u"-testability"_s, u"f"_s},
        {u"-qdevel"_s, u"f"_s},
        {u"f"_s, u"-qwindowtitle"_s},
        {u"f"_s, u"-style"_s},
        {u"f"_s, u"-stylesheet"_s},
        {u"-qmljsdebugger"_s, u"port:4242,block"_s, u"f"_s},
        {u"-qmljsdebugger=port:4242"_s, u"f"_s},
        {u"f"_s, u"-qmljsdebugger"_s},
        {u"-platform=offscreen"_s, u"-sync"_s, u"f"_s},
        {u"-hv"_s, u"f"_s, u"g"_s},
    };
    for (const QStringList& row : rows) {
        QTest::newRow(qPrintable(row.join(QLatin1Char(' ')))) << row;
    }
}

void CommandLineTest::qtOptionsAsQtTakesThem()
{
    QFETCH(QStringList, arguments);
    Argv argv(arguments);
    // Parsing has to come before QApplication is built, since its constructor edits the same argv
    // array.
    const QStringList operands = operandsOf(cli::parse(argv.argc(), argv.pointers.data()));

    // QApplication takes argc by reference and lowers it as it removes options, so it needs a
    // variable that outlives the application.
    int argc = argv.argc();
    QStringList left;
    {
        // The inner scope destroys the application before the comparison, and the next row can
        // then create its own: only one may exist at a time.
        QApplication application(argc, argv.pointers.data());
        left = QCoreApplication::arguments().mid(1);
    }
    QCOMPARE(operands, left);
}

// What the session set-up asks before Qt starts: which window system the line
// chooses, which X display it names.
void CommandLineTest::qtOptionValue_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("name");
    // Tells an option with an empty value from one that has none; both have an empty string in the
    // value column.
    QTest::addColumn<bool>("given");
    QTest::addColumn<QString>("value");

    QTest::newRow("-platform") << QStringList{u"-platform"_s, u"wayland"_s} << u"platform"_s << true
                               << u"wayland"_s;
    QTest::newRow("--display after a file")
        << QStringList{u"f"_s, u"--display"_s, u":1"_s} << u"display"_s << true << u":1"_s;
    // With a, then b, then a final -platform that has no word after it, the answer is b: the later
    // value wins and the bare option does not clear it.
    QTest::newRow("the last one's value")
        << QStringList{u"-reverse"_s,  u"-platform"_s, u"a"_s,
                       u"-platform"_s, u"b"_s,         u"-platform"_s}
        << u"platform"_s << true << u"b"_s;
    QTest::newRow("an empty value is one")
        << QStringList{u"-platform"_s, QString()} << u"platform"_s << true << QString();
    QTest::newRow("joined") << QStringList{u"-style=fusion"_s} << u"style"_s << true << u"fusion"_s;
    QTest::newRow("after -- too, as Qt knows no --")
        << QStringList{u"--"_s, u"-platform"_s, u"xcb"_s} << u"platform"_s << true << u"xcb"_s;
    QTest::newRow("last, with no value")
        << QStringList{u"f"_s, u"-platform"_s} << u"platform"_s << false << QString();
    // -qwindowtitle consumes -platform as its value, so xcb follows no option and no platform is
    // given.
    QTest::newRow("another option's value")
        << QStringList{u"-qwindowtitle"_s, u"-platform"_s, u"xcb"_s} << u"platform"_s << false
        << QString();
    QTest::newRow("not there") << QStringList{u"-reverse"_s, u"f"_s} << u"display"_s << false
                               << QString();
    QTest::newRow("no option spelt -platform=NAME")
        << QStringList{u"-platform=xcb"_s} << u"platform"_s << false << QString();
}

void CommandLineTest::qtOptionValue()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, name);
    QFETCH(bool, given);
    QFETCH(QString, value);
    Argv argv(arguments);
    const std::string option = name.toStdString();
    const auto found = cli::qtOptionValue(argv.argc(), argv.pointers.data(), option);
    QCOMPARE(found.has_value(), given);
    // A failed QCOMPARE returns from the test, so here found agrees with given, and the value is
    // read only when there is one.
    if (found) {
        QCOMPARE(QString::fromStdString(std::string(*found)), value);
    }
}

// The appless main creates no application object, which leaves qtOptionsAsQtTakesThem free to
// construct its own.
QTEST_APPLESS_MAIN(CommandLineTest)
#include "tst_command_line.moc"
