// brenvik-bench: prints each costly step beside a reference measured in the
// same run, as a ratio against its goal. Usage:
//   brenvik-bench --cli PATH [--size-mib N] [--changed-per-mille N] [--repeats N] [--work DIR]
//                 [--corpus DIR] [--thumb-pairs DIR] [--delta-repeats N] [--figures all|blocks|delta]
// The block kind's figures come from images the driver writes into a
// temporary folder under DIR (removed at the end); the delta kind's from the
// image pairs of the corpus and Thumb pair folders, against bsdiff and other
// peers. Every measured step runs as a child process of itself
// ("brenvik-bench probe ..."), of brenvik-cli or of a peer.

#include "benchimages.h"
#include "childprocess.h"
#include "deltabench.h"
#include "probes.h"

#include "blocks/blocksizes.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace {

constexpr qint64 mebibyte = 1 << 20;
// Matches the "256 MiB" in the crc32Buffer row's label; the buffer is filled and checksummed in
// this process, not in a child.
constexpr qint64 crcBufferLength = 256 * mebibyte;
// Each new image grows by one MiB and 1000 bytes, so its tail ends partway into a 4K block: a 1024
// MiB old image gives a new one of 1074791400 bytes, 262400 whole 4K blocks and 1000 bytes over.
constexpr qint64 growthTailLength = mebibyte + 1000;
// Limit in MiB for a peak RSS after the idle program's peak is taken off it.
constexpr double rssGoalMiB = 64;

qint64 blockBytes(const QString &text)
{
    // Gives 0 when the label is not one of the known block sizes.
    return brenvik::blockSizeForText(text).value_or(0);
}

// What the probe modes print and the driver reads back: "seconds X", "gap-ms Y",
// "turn-s Z", "pane-s P", "paired-s Q".
double printedValue(const QString &output, const QString &key)
{
    // The first line that starts with the key and a space wins, so "gap-ms 12.5" with key "gap-ms"
    // gives 12.5; a key the probe did not print gives -1, as for the non-window probes' gap, turn,
    // pane and paired values.
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(key + QLatin1Char(' '))) {
            return line.mid(key.size() + 1).toDouble();
        }
    }
    return -1;
}

// A probe's own time, as it prints it.
double probeSeconds(const bench::ChildResult &child)
{
    return printedValue(child.output, QStringLiteral("seconds"));
}

// The figures of the fastest of a step's runs; after a failure only ok and problem are filled in,
// and seconds keeps its largest-double default.
struct Best {
    double seconds = std::numeric_limits<double>::max();
    double gapMs = 0;
    // A window probe's empty event-loop turn and its log pane's share, measured
    // in the best run.
    double turnSeconds = 0;
    double paneSeconds = 0;
    double pairedSeconds = 0;
    double peakRssMiB = 0;
    // Bytes the best run moved through read and write system calls.
    qint64 bytesMoved = -1;
    // False when the step could not be run or timed, with problem saying why.
    bool ok = true;
    QString problem;
};

// Runs each measured step as a child process in the scratch folder and prints one fixed-width row
// per figure; every row is flushed at once so progress shows while long steps run.
class Driver
{
public:
    Driver(QString self, QString cli, QString scratch, int repeats)
        : m_self(std::move(self)), m_cli(std::move(cli)), m_scratch(std::move(scratch)), m_repeats(repeats)
    {
    }

    void row(const QString &figure, double ours, double reference, const QString &unit, bool higherIsBetter,
             double goal)
    {
        // The ratio is ours over the reference: a cli diff of 1.10 s against a reference of 1.00 s
        // gives 1.10, met for a lower-is-better goal of 1.2; a crc of 5 GB/s against zlib's 4 GB/s
        // gives 1.25, met for a higher-is-better goal of 1.0.
        const double ratio = ours / reference;
        const bool met = higherIsBetter ? ratio >= goal : ratio <= goal;
        std::printf("%-44s %10.3f %-5s %10.3f %-5s  ratio %6.2f  goal %s %.2f  %s\n", qPrintable(figure),
                    ours, qPrintable(unit), reference, qPrintable(unit), ratio,
                    higherIsBetter ? ">=" : "<=", goal, met ? "met" : "NOT MET");
        std::fflush(stdout);
    }

    // A figure shown against a reference for what it explains; it has no goal,
    // and whyNoGoal says why.
    void infoRow(const QString &figure, double ours, double reference, const QString &unit,
                 const QString &whyNoGoal)
    {
        std::printf("%-44s %10.3f %-5s %10.3f %-5s  ratio %6.2f  (no goal: %s)\n", qPrintable(figure), ours,
                    qPrintable(unit), reference, qPrintable(unit), ours / reference, qPrintable(whyNoGoal));
        std::fflush(stdout);
    }

    // A figure against a limit; a peak of memory is shown above the idle program's.
    void limitRow(const QString &figure, double value, const QString &unit, double goal,
                  std::optional<double> idle = std::nullopt)
    {
        // With an idle peak the row shows the growth over it: a peak of 70 MiB over an idle 10 MiB
        // shows 60 MiB, met under a goal of 64.
        const double shown = value - idle.value_or(0);
        const QString idleText =
            idle ? QStringLiteral("(idle %1 %2)").arg(*idle, 6, 'f', 1).arg(unit) : QString();
        std::printf("%-44s %10.1f %-5s %-18s goal <= %.0f %s  %s\n", qPrintable(figure), shown,
                    qPrintable(unit), qPrintable(idleText), goal, qPrintable(unit),
                    shown <= goal ? "met" : "NOT MET");
        std::fflush(stdout);
    }

    // One warm-up run, then the best time of m_repeats runs; the peak RSS is the
    // highest seen. timeOf reads a child's time from its result.
    Best best(const QString &program, const QStringList &arguments, const bench::TimeOf &timeOf)
    {
        return runs(program, arguments, timeOf, m_repeats, true);
    }

    Best runs(const QString &program, const QStringList &arguments, const bench::TimeOf &timeOf,
              int timedRuns, bool warmUp)
    {
        // Only the fastest run's child is kept, so every value read from its output below belongs
        // to that one run.
        const bench::BestRun run = bench::bestOf(program, arguments, m_scratch, timedRuns, warmUp, timeOf);
        Best result;
        result.ok = run.ok;
        result.problem = run.problem;
        if (!run.ok) {
            return result;
        }
        const bench::ChildResult &child = run.fastest;
        result.seconds = run.seconds;
        result.peakRssMiB = run.peakRssMiB;
        result.gapMs = printedValue(child.output, QStringLiteral("gap-ms"));
        result.turnSeconds = printedValue(child.output, QStringLiteral("turn-s"));
        result.paneSeconds = printedValue(child.output, QStringLiteral("pane-s"));
        result.pairedSeconds = printedValue(child.output, QStringLiteral("paired-s"));
        // A negative bytesRead means the child's read and write counts are not known, and
        // bytesMoved stays -1.
        result.bytesMoved = child.bytesRead < 0 ? -1 : child.bytesRead + child.bytesWritten;
        return result;
    }

    Best probe(const QStringList &arguments)
    {
        // Reruns this same program with "probe" first, which main sends to runProbe; its time is
        // the one the probe prints, so process start-up is not in it.
        return best(m_self, QStringList{QStringLiteral("probe")} + arguments, probeSeconds);
    }

    // The window's diff probe takes the best of m_repeats rounds itself, each
    // beside the core's runs that measure its turn, in one process.
    Best windowProbe(const QStringList &arguments)
    {
        // A single timed run with no warm-up, because the probe repeats itself: m_repeats is
        // appended as the last argument, which runProbe reads as windowDiff's number of rounds.
        return runs(m_self,
                    QStringList{QStringLiteral("probe")} + arguments
                        + QStringList{QString::number(m_repeats)},
                    probeSeconds, 1, false);
    }

    // brenvik-cli's own time: its wall time less that of starting it and doing nothing.
    Best cli(const QStringList &arguments)
    {
        // The idle time is measured again for each figure and subtracted: 2.30 s of wall time with
        // 0.05 s idle gives 2.25 s; the peak RSS is left whole, and limitRow takes the idle peak
        // off it.
        const Best idle = idleCli();
        Best run = best(m_cli, arguments, [](const bench::ChildResult &child) { return child.wallSeconds; });
        run.seconds -= idle.seconds;
        return run;
    }

    Best idleCli()
    {
        // Starting brenvik-cli with --version and timing its wall time is taken as starting it and
        // doing nothing.
        return best(m_cli, {QStringLiteral("--version")},
                    [](const bench::ChildResult &child) { return child.wallSeconds; });
    }

    // The idle probe only prints "seconds 0"; its peak RSS is the baseline for the probes' own
    // peaks.
    Best idleProbe() { return probe({QStringLiteral("idle")}); }

private:
    QString m_self;
    QString m_cli;
    QString m_scratch;
    int m_repeats;
};

// Prints a FAILED row when the run failed and returns whether it succeeded, so callers can chain
// it in a condition before printing a figure.
bool report(const Best &result, const QString &what)
{
    if (!result.ok) {
        std::printf("%-44s FAILED: %s\n", qPrintable(what), qPrintable(result.problem));
        std::fflush(stdout);
    }
    return result.ok;
}

// Handles "brenvik-bench probe MODE ..." in the child: each mode needs its exact argument count,
// and it prints key-value lines that printedValue reads back; the exit code is 0 on success, 1 on
// a failed run or negative seconds, 2 on an unknown mode or wrong count.
int runProbe(QStringList arguments)
{
    const QString mode = arguments.value(0);
    QTextStream out(stdout);
    if (mode == QLatin1String("idle")) {
        out << "seconds 0\n";
        return 0;
    }
    double seconds = -1;
    if (mode == QLatin1String("reference-package") && arguments.size() == 5) {
        // An unknown block size label reaches the reference packager as 0.
        seconds = bench::referencePackage(arguments[1], arguments[2], arguments[3], blockBytes(arguments[4]));
    } else if (mode == QLatin1String("reference-intake") && arguments.size() == 2) {
        seconds = bench::referenceIntake(arguments[1]);
    } else if (mode == QLatin1String("intake") && arguments.size() == 2) {
        seconds = bench::intake(arguments[1]);
    } else if ((mode == QLatin1String("window-diff") && arguments.size() == 6)
               || (mode == QLatin1String("window-intake") && arguments.size() == 2)) {
        // Both window modes print the extra gap, turn, pane and paired lines before the common
        // "seconds" line.
        const bench::WindowRun run = mode == QLatin1String("window-intake")
                                         ? bench::windowIntake(arguments[1])
                                         : bench::windowDiff(arguments[1], arguments[2], arguments[3],
                                                             arguments[4], arguments[5].toInt());
        if (!run.ok) {
            // A failed window run prints its message and no "seconds" line.
            out << "window run ended with: " << run.message << '\n';
            return 1;
        }
        seconds = run.seconds;
        out << "gap-ms " << run.longestGapMs << '\n';
        out << "turn-s " << run.emptyTurnSeconds << '\n';
        out << "pane-s " << run.paneSeconds << '\n';
        out << "paired-s " << run.beyondCoreWithTurnsSeconds << '\n';
    } else {
        out << "unknown probe " << arguments.join(QLatin1Char(' ')) << '\n';
        return 2;
    }
    out << "seconds " << seconds << '\n';
    // Every probe above returns -1 on failure, which becomes exit code 1 here.
    return seconds < 0 ? 1 : 0;
}

// The defaults repeat the parser's, and blockFigures and deltaFigures are both on unless --figures
// names one kind.
struct Options {
    QString cli;
    qint64 sizeMiB = 1024;
    int changedPerMille = 10;
    int repeats = 3;
    QString work;
    QString corpus;
    QString thumbPairs;
    int deltaRepeats = 7;
    bool blockFigures = true;
    bool deltaFigures = true;
};

std::optional<Options> parseOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Measures Brenvik's costly steps against references."));
    parser.addHelpOption();
    const QCommandLineOption cli(QStringLiteral("cli"), QStringLiteral("Path of brenvik-cli."),
                                 QStringLiteral("path"));
    const QCommandLineOption size(QStringLiteral("size-mib"),
                                  QStringLiteral("Old image length in MiB (1024)."), QStringLiteral("n"),
                                  QStringLiteral("1024"));
    const QCommandLineOption changed(QStringLiteral("changed-per-mille"),
                                     QStringLiteral("Share of 4K blocks changed, per mille (10)."),
                                     QStringLiteral("n"), QStringLiteral("10"));
    const QCommandLineOption repeats(QStringLiteral("repeats"), QStringLiteral("Timed runs per figure (3)."),
                                     QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption work(QStringLiteral("work"), QStringLiteral("Folder for the temporary images."),
                                  QStringLiteral("dir"), QDir::tempPath());
    const QCommandLineOption corpus(
        QStringLiteral("corpus"),
        QStringLiteral(
            "Folder of real image pairs, FOLDER/SERIES/BOARD/{old,new}.bin (/work/shared/corpus)."),
        QStringLiteral("dir"), QStringLiteral("/work/shared/corpus"));
    const QCommandLineOption thumbPairs(
        QStringLiteral("thumb-pairs"),
        QStringLiteral("Folder of the build's Thumb pairs, FOLDER/NAME/{old,new}.bin "
                       "(<build>/tests/thumbpairs; none by default)."),
        QStringLiteral("dir"));
    const QCommandLineOption deltaRepeats(
        QStringLiteral("delta-repeats"),
        QStringLiteral("Timed runs per command of the delta kind's figures, whose runs are short (7)."),
        QStringLiteral("n"), QStringLiteral("7"));
    const QCommandLineOption figures(
        QStringLiteral("figures"),
        QStringLiteral("Which figures: all, blocks (the block kind's, on the "
                       "written images) or delta (the delta kind's, on the pairs)."),
        QStringLiteral("which"), QStringLiteral("all"));
    parser.addOptions({cli, size, changed, repeats, work, corpus, thumbPairs, deltaRepeats, figures});
    // QCommandLineParser::process ends the program itself for --help or an unknown option, so only
    // the checks below return nothing.
    parser.process(arguments);
    if (!parser.isSet(cli)) {
        std::fprintf(stderr, "brenvik-bench: --cli is required\n");
        return std::nullopt;
    }
    const QString which = parser.value(figures);
    if (which != QLatin1String("all") && which != QLatin1String("blocks")
        && which != QLatin1String("delta")) {
        std::fprintf(stderr, "brenvik-bench: --figures must be all, blocks or delta\n");
        return std::nullopt;
    }
    // Numbers that do not parse become 0 through toLongLong and toInt; "all" leaves both kinds of
    // figures on because it is neither "delta" nor "blocks".
    return Options{parser.value(cli),
                   parser.value(size).toLongLong(),
                   parser.value(changed).toInt(),
                   parser.value(repeats).toInt(),
                   parser.value(work),
                   parser.value(corpus),
                   parser.value(thumbPairs),
                   parser.value(deltaRepeats).toInt(),
                   which != QLatin1String("delta"),
                   which != QLatin1String("blocks")};
}

// The block kind's figures, on images written into scratch.
int runBlockFigures(const Options &options, const QTemporaryDir &scratch)
{
    const QString oldPath = scratch.filePath(QStringLiteral("old.bin"));
    const QString newPath = scratch.filePath(QStringLiteral("new.bin"));
    const QString allChangedPath = scratch.filePath(QStringLiteral("new-all-changed.bin"));
    const QString packagePath = scratch.filePath(QStringLiteral("update.diff"));
    std::printf(
        "Writing a %lld MiB old image, a new one with %d per mille of its 4K blocks changed and one with "
        "all changed, each new one %lld bytes longer...\n",
        options.sizeMiB, options.changedPerMille, growthTailLength);
    std::fflush(stdout);
    // The third image changes 1000 per mille, every 4K block, and gets the same growth tail as the
    // partly changed one.
    if (!bench::writeOldImage(oldPath, options.sizeMiB * mebibyte, 1)
        || !bench::writeNewImage(newPath, oldPath, options.changedPerMille, growthTailLength)
        || !bench::writeNewImage(allChangedPath, oldPath, 1000, growthTailLength)) {
        std::fprintf(stderr, "brenvik-bench: cannot write the images in %s\n", qPrintable(scratch.path()));
        return 1;
    }
    // Passing this program's own path lets probe() start the probes as children of the same
    // executable.
    Driver driver(QCoreApplication::applicationFilePath(), options.cli, scratch.path(), options.repeats);
    std::printf("Best of %d warm runs each.\n\n", options.repeats);

    const bench::CrcThroughput crc = bench::measureCrc(crcBufferLength, options.repeats);
    driver.row(QStringLiteral("5 crc32Buffer, 256 MiB (vs zlib crc32)"), crc.ours, crc.zlib,
               QStringLiteral("GB/s"), true, 1.0);

    // Measured once for the whole loop; its peak RSS is the baseline of every cli peak-RSS row
    // below.
    const Best idleCli = driver.idleCli();
    const auto diffArguments = [&](const QString &newImage, const QString &size) {
        return QStringList{QStringLiteral("diff"),
                           QStringLiteral("--new"),
                           newImage,
                           QStringLiteral("--old"),
                           oldPath,
                           QStringLiteral("--output"),
                           packagePath,
                           QStringLiteral("--block-size"),
                           size};
    };
    const auto windowArguments = [&](const QString &newImage, const QString &size) {
        // Matches runProbe's window-diff order of new image, old image, package and size;
        // windowProbe appends the round count.
        return QStringList{QStringLiteral("window-diff"), newImage, oldPath, packagePath, size};
    };
    // The window gives its event loop a turn after every whole block; beyond
    // those turns it may cost no more than a tenth of the command line's time
    // on the benchmark's pair. With every block changed it shows a log line per
    // block, and its log pane alone costs about as much as the command line's
    // whole run, so that figure is shown without a goal.
    const auto windowRows = [&](const QString &what, const QString &newImage, const QString &size,
                                const Best &cli, bool logLinePerBlock, double gapGoalMs) {
        const Best window = driver.windowProbe(windowArguments(newImage, size));
        // The window probe is run and reported first, but no figures are printed unless the cli
        // run it is compared with also succeeded.
        if (!report(window, QStringLiteral("window diff ") + what) || !cli.ok) {
            return;
        }
        // The count of whole blocks, with integer division before the cast: 1074791400 bytes at 4K
        // give 262400 turns, and the last partial block gets none.
        const double turns = static_cast<double>(QFileInfo(newImage).size() / blockBytes(size));
        // The window's time less the cli's and less one empty turn per block: 12 s less 10 s less
        // 2 µs × 262400 gives about 1.48 s, a ratio of 0.148 against the goal of 0.10.
        const double extra = window.seconds - cli.seconds - window.turnSeconds * turns;
        const QString beyondTurns = QStringLiteral("3 window %1, beyond its turns (vs cli)").arg(what);
        if (logLinePerBlock) {
            driver.infoRow(beyondTurns, extra, cli.seconds, QStringLiteral("s"),
                           QStringLiteral("a log line per block"));
        } else {
            driver.row(beyondTurns, extra, cli.seconds, QStringLiteral("s"), false, 0.10);
        }
        driver.infoRow(QStringLiteral("  window less the core's run with turns (vs cli)"),
                       window.pairedSeconds, cli.seconds, QStringLiteral("s"),
                       QStringLiteral("paired in one process, median"));
        driver.infoRow(QStringLiteral("  its log pane, appended again (vs cli)"), window.paneSeconds,
                       cli.seconds, QStringLiteral("s"), QStringLiteral("a share of the rows above"));
        driver.limitRow(QStringLiteral("3 window %1, longest gap between turns").arg(what), window.gapMs,
                        QStringLiteral("ms"), gapGoalMs);
    };
    // The old and new images' lengths: the least a diff can read.
    const double imagesBytes = static_cast<double>(QFileInfo(oldPath).size() + QFileInfo(newPath).size());
    for (const brenvik::BlockSizeChoice &choice : brenvik::blockSizeChoices) {
        const QString size = QLatin1String(choice.label);
        // The reference packager writes its own file, so it does not overwrite the cli's package,
        // whose length is read below.
        const QString referencePath = scratch.filePath(QStringLiteral("reference.diff"));
        const Best reference =
            driver.probe({QStringLiteral("reference-package"), newPath, oldPath, referencePath, size});
        const Best cli = driver.cli(diffArguments(newPath, size));
        if (report(reference, QStringLiteral("reference package ") + size)
            && report(cli, QStringLiteral("cli diff ") + size)) {
            driver.row(QStringLiteral("1 cli diff %1 (vs reference packager)").arg(size), cli.seconds,
                       reference.seconds, QStringLiteral("s"), false, 1.2);
            // The least traffic of a checked package is both images read once plus the package
            // written once and read back once: old + new + 2 × package.
            const double least = imagesBytes + 2.0 * static_cast<double>(QFileInfo(packagePath).size());
            driver.row(QStringLiteral("2 cli diff %1 bytes moved (vs old+new+2 pkg)").arg(size),
                       static_cast<double>(cli.bytesMoved) / 1e9, least / 1e9, QStringLiteral("GB"), false,
                       1.05);
            driver.limitRow(QStringLiteral("4 cli diff %1 peak RSS").arg(size), cli.peakRssMiB,
                            QStringLiteral("MiB"), rssGoalMiB, idleCli.peakRssMiB);
        }
        // Runs even when the reference or cli rows failed; windowRows still reports a failed
        // window run but prints no figures without the cli time.
        windowRows(size, newPath, size, cli, false, 50);
    }
    // The all-changed image is only measured at 4K, for its peak RSS and its window figures.
    const Best allCli = driver.cli(diffArguments(allChangedPath, QStringLiteral("4K")));
    if (report(allCli, QStringLiteral("cli diff, all changed"))) {
        driver.limitRow(QStringLiteral("4 cli diff 4K all changed peak RSS"), allCli.peakRssMiB,
                        QStringLiteral("MiB"), rssGoalMiB, idleCli.peakRssMiB);
    }
    // With every block changed the log pane shows a line per block, so the beyond-turns figure has
    // no goal and the gap limit is 100 ms rather than the 50 ms above.
    windowRows(QStringLiteral("4K all changed"), allChangedPath, QStringLiteral("4K"), allCli, true, 100);

    const Best reference = driver.probe({QStringLiteral("reference-intake"), newPath});
    const Best intake = driver.probe({QStringLiteral("intake"), newPath});
    const Best windowIntake = driver.probe({QStringLiteral("window-intake"), newPath});
    // The idle probe's peak RSS is the baseline for the intake probe's peak below.
    const Best idle = driver.idleProbe();
    if (report(reference, QStringLiteral("reference intake")) && report(intake, QStringLiteral("intake"))) {
        driver.row(QStringLiteral("5 intake (vs read+zlib crc32)"), intake.seconds, reference.seconds,
                   QStringLiteral("s"), false, 1.2);
        driver.limitRow(QStringLiteral("4 intake peak RSS"), intake.peakRssMiB, QStringLiteral("MiB"),
                        rssGoalMiB, idle.peakRssMiB);
    }
    // Window intake is compared with the plain intake, so it needs the intake run to have
    // succeeded too.
    if (report(windowIntake, QStringLiteral("window intake")) && intake.ok) {
        driver.row(QStringLiteral("5 window intake (vs intake)"), windowIntake.seconds, intake.seconds,
                   QStringLiteral("s"), false, 1.2);
        driver.limitRow(QStringLiteral("5 window intake, longest gap"), windowIntake.gapMs,
                        QStringLiteral("ms"), 100);
    }
    // Failed steps show only as FAILED rows; the block figures still end with 0.
    return 0;
}

// The delta kind's figures, on the corpus and the Thumb pairs.
int runDeltaFigures(const Options &options, const QTemporaryDir &scratch)
{
    bench::DeltaBenchSetup setup;
    setup.cli = options.cli;
    setup.scratch = scratch.path();
    setup.repeats = options.deltaRepeats;
    // The corpus folder is always searched; the Thumb pairs only when --thumb-pairs was given.
    setup.folders.push_back({QStringLiteral("corpus"), options.corpus});
    if (!options.thumbPairs.isEmpty()) {
        setup.folders.push_back({QStringLiteral("thumb"), options.thumbPairs});
    }
    return bench::runDeltaFigures(setup) ? 0 : 1;
}

// Runs figures in a temporary folder of their own under the work folder,
// removed with everything in it at the end.
int inScratch(const Options &options, int (*figures)(const Options &, const QTemporaryDir &))
{
    // QTemporaryDir replaces the XXXXXX with a unique suffix and removes the folder and its
    // contents when it goes out of scope, which happens as soon as figures returns.
    const QTemporaryDir scratch(QDir(options.work).filePath(QStringLiteral("brenvik-bench-XXXXXX")));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "brenvik-bench: cannot create a folder in %s\n", qPrintable(options.work));
        return 1;
    }
    return figures(options, scratch);
}

int runDriver(const Options &options)
{
    // Each kind gets its own scratch folder, so the block kind's images are removed before the
    // delta kind starts.
    const int blocks = options.blockFigures ? inScratch(options, runBlockFigures) : 0;
    const int delta = options.deltaFigures ? inScratch(options, runDeltaFigures) : 0;
    // Either kind failing makes the whole run exit with that kind's nonzero code.
    return std::max(blocks, delta);
}

} // namespace

int main(int argc, char *argv[])
{
    // The mode is read from the raw arguments because the kind of application object must be
    // chosen before it is constructed.
    const bool probeMode = argc > 1 && qstrcmp(argv[1], "probe") == 0;
    const bool windowProbe =
        probeMode && argc > 2
        && (qstrcmp(argv[2], "window-diff") == 0 || qstrcmp(argv[2], "window-intake") == 0);
    if (windowProbe) {
        // The window probes need a QApplication for MainWindow, and the offscreen platform, set
        // before the QApplication is constructed, lets them run without a display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication application(argc, argv);
        // mid(2) drops the program name and "probe", leaving the mode first, as runProbe expects.
        return runProbe(application.arguments().mid(2));
    }
    QCoreApplication application(argc, argv);
    if (probeMode) {
        return runProbe(application.arguments().mid(2));
    }
    const std::optional<Options> options = parseOptions(application.arguments());
    // Bad options exit with 2, apart from the cases QCommandLineParser ends itself.
    return options ? runDriver(*options) : 2;
}
