#include "deltabench.h"

#include "childprocess.h"
#include "imagepairs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

namespace bench {

namespace {

constexpr double mebibyte = 1024.0 * 1024.0;
// The goals, as ratios against bsdiff on the same pairs: the two-slot delta's
// size in total, and per pair; the in-place delta's size in total; diff's
// time and peak memory, in total and per pair.
constexpr double twoSlotsTotalGoal = 0.75;
constexpr double twoSlotsPairGoal = 1.0;
constexpr double inPlaceTotalGoal = 1.0;
constexpr double costGoal = 1.0;
// The block kind exits 6 where the device would keep bytes 372 to 383 blank;
// its package is written all the same, and only its size is shown here.
constexpr int blocksBlankedExitCode = 6;
const QString eraseUnit = QStringLiteral("4096");

// The peers, from the Debian packages of tools/install-deps.sh's bench group.
const QStringList peerNames = {QStringLiteral("bsdiff"), QStringLiteral("bspatch"), QStringLiteral("xdelta3"),
                               QStringLiteral("zstd"), QStringLiteral("xz")};

// What one pair measured; a folder's total has the same fields (sums, and
// the largest peak memory).
struct PairFigures {
    QString name;
    qint64 newLength = 0;
    // Bytes of each package or patch.
    qint64 bsdiff = 0;
    qint64 twoSlots = 0;
    qint64 inPlace = 0;
    qint64 xdelta3 = 0;
    qint64 zstd = 0;
    qint64 xz = 0;
    qint64 blocks = 0;
    // brenvik-cli diff --kind delta (in place) and bsdiff: the best wall
    // time and the highest peak memory of their runs.
    double diffSeconds = 0;
    double bsdiffSeconds = 0;
    double diffRssMiB = 0;
    double bsdiffRssMiB = 0;
    // brenvik-cli apply of the in-place package, and bspatch: the best wall time.
    double applySeconds = 0;
    double bspatchSeconds = 0;

    double twoSlotsRatio() const { return static_cast<double>(twoSlots) / static_cast<double>(bsdiff); }
    double inPlaceRatio() const { return static_cast<double>(inPlace) / static_cast<double>(bsdiff); }
    double timeRatio() const { return diffSeconds / bsdiffSeconds; }
    double rssRatio() const { return diffRssMiB / bsdiffRssMiB; }
    double newMiB() const { return static_cast<double>(newLength) / mebibyte; }
};

// A peer's path, from the paths found in the order of peerNames.
QString peerPath(const QStringList &peers, const char *name)
{
    return peers.at(peerNames.indexOf(QLatin1String(name)));
}

double wallSeconds(const ChildResult &child)
{
    return child.wallSeconds;
}

qint64 fileLength(const QString &path)
{
    return QFileInfo(path).size();
}

bool sameContent(const QString &path, const QString &otherPath)
{
    QFile file(path);
    QFile other(otherPath);
    return file.open(QIODevice::ReadOnly) && other.open(QIODevice::ReadOnly)
           && file.readAll() == other.readAll();
}

// Runs the commands of one pair, each a process of its own, in the scratch folder.
class PairMeasurer
{
public:
    PairMeasurer(const DeltaBenchSetup &setup, QStringList peers)
        : m_setup(setup), m_peers(std::move(peers)), m_scratch(setup.scratch)
    {
    }

    // The pair's figures; none, with problem() saying why, when a command failed.
    std::optional<PairFigures> measure(const ImagePair &pair)
    {
        PairFigures figures;
        figures.name = pair.name;
        figures.newLength = fileLength(pair.newPath);
        const QString patch = scratchFile("bsdiff.patch");
        const QString package = scratchFile("in-place.delta");
        const BestRun bsdiff = timed(peer("bsdiff"), {pair.oldPath, pair.newPath, patch});
        const BestRun diff = timed(m_setup.cli, deltaDiff(pair, package, {}));
        if (!succeeded(bsdiff, "bsdiff") || !succeeded(diff, "brenvik-cli diff --kind delta")) {
            return std::nullopt;
        }
        figures.bsdiff = fileLength(patch);
        figures.inPlace = fileLength(package);
        figures.bsdiffSeconds = bsdiff.seconds;
        figures.diffSeconds = diff.seconds;
        figures.bsdiffRssMiB = bsdiff.peakRssMiB;
        figures.diffRssMiB = diff.peakRssMiB;
        return measureApplies(pair, package, patch, figures) && measureSizes(pair, figures)
                   ? std::optional<PairFigures>(figures)
                   : std::nullopt;
    }

    QString problem() const { return m_problem; }

private:
    QString scratchFile(const char *name) const { return m_scratch.filePath(QLatin1String(name)); }

    QString peer(const char *name) const { return peerPath(m_peers, name); }

    QStringList deltaDiff(const ImagePair &pair, const QString &package, const QStringList &options) const
    {
        return QStringList{QStringLiteral("diff"),
                           QStringLiteral("--kind"),
                           QStringLiteral("delta"),
                           QStringLiteral("--new"),
                           pair.newPath,
                           QStringLiteral("--old"),
                           pair.oldPath,
                           QStringLiteral("--output"),
                           package,
                           QStringLiteral("--erase-unit"),
                           eraseUnit}
               + options;
    }

    // The best of the command's runs, each the whole program's wall time:
    // what a build pipeline waits for, start-up included on both sides.
    BestRun timed(const QString &program, const QStringList &arguments) const
    {
        return bestOf(program, arguments, m_setup.scratch, m_setup.repeats, true, wallSeconds);
    }

    bool succeeded(const BestRun &run, const char *what)
    {
        if (!run.ok) {
            m_problem = QStringLiteral("%1: %2").arg(QLatin1String(what), run.problem);
        }
        return run.ok;
    }

    // Runs a command once; the length of the file it writes (of its standard
    // output when output is empty), or -1 when it failed.
    qint64 writtenLength(const QString &program, const QStringList &arguments, const QString &output,
                         int acceptedExitCode = 0)
    {
        const ChildResult child = runChild(program, arguments, m_setup.scratch);
        if (child.exitCode != 0 && child.exitCode != acceptedExitCode) {
            m_problem = QStringLiteral("%1 %2: %3")
                            .arg(QFileInfo(program).fileName(), arguments.value(0), child.errors.trimmed());
            return -1;
        }
        return output.isEmpty() ? child.outputBytes : fileLength(output);
    }

    // Both packages applied to the old image, timed, and the result checked.
    bool measureApplies(const ImagePair &pair, const QString &package, const QString &patch,
                        PairFigures &figures)
    {
        const QString applied = scratchFile("applied.bin");
        const QString patched = scratchFile("patched.bin");
        const BestRun apply = timed(m_setup.cli, {QStringLiteral("apply"), package, QStringLiteral("--old"),
                                                  pair.oldPath, QStringLiteral("--output"), applied});
        const BestRun bspatch = timed(peer("bspatch"), {pair.oldPath, patched, patch});
        if (!succeeded(apply, "brenvik-cli apply") || !succeeded(bspatch, "bspatch")) {
            return false;
        }
        if (!sameContent(applied, pair.newPath) || !sameContent(patched, pair.newPath)) {
            m_problem = QStringLiteral("an applied image differs from the new image");
            return false;
        }
        figures.applySeconds = apply.seconds;
        figures.bspatchSeconds = bspatch.seconds;
        return true;
    }

    // The sizes measured once: the two-slot delta, the other peers and the block kind.
    bool measureSizes(const ImagePair &pair, PairFigures &figures)
    {
        const QString twoSlots = scratchFile("two-slots.delta");
        const QString xdelta3 = scratchFile("xdelta3.patch");
        const QString zstd = scratchFile("zstd.patch");
        const QString blocks = scratchFile("blocks.diff");
        figures.twoSlots =
            writtenLength(m_setup.cli, deltaDiff(pair, twoSlots, {QStringLiteral("--two-slot")}), twoSlots);
        figures.xdelta3 = writtenLength(peer("xdelta3"),
                                        {QStringLiteral("-9"), QStringLiteral("-e"), QStringLiteral("-f"),
                                         QStringLiteral("-s"), pair.oldPath, pair.newPath, xdelta3},
                                        xdelta3);
        figures.zstd = writtenLength(peer("zstd"),
                                     {QStringLiteral("-19"), QStringLiteral("-q"), QStringLiteral("-f"),
                                      QStringLiteral("--patch-from=") + pair.oldPath, pair.newPath,
                                      QStringLiteral("-o"), zstd},
                                     zstd);
        figures.xz = writtenLength(
            peer("xz"), {QStringLiteral("-9"), QStringLiteral("-T1"), QStringLiteral("-c"), pair.newPath},
            QString());
        figures.blocks = writtenLength(m_setup.cli,
                                       {QStringLiteral("diff"), QStringLiteral("--new"), pair.newPath,
                                        QStringLiteral("--old"), pair.oldPath, QStringLiteral("--output"),
                                        blocks, QStringLiteral("--block-size"), QStringLiteral("4K")},
                                       blocks, blocksBlankedExitCode);
        return std::min({figures.twoSlots, figures.xdelta3, figures.zstd, figures.xz, figures.blocks}) >= 0;
    }

    const DeltaBenchSetup &m_setup;
    QStringList m_peers;
    QDir m_scratch;
    QString m_problem;
};

// A folder's total: sizes and times summed, the largest peak memory.
PairFigures totalOf(const QString &name, const std::vector<PairFigures> &pairs)
{
    PairFigures total;
    total.name = name;
    for (const PairFigures &pair : pairs) {
        total.newLength += pair.newLength;
        total.bsdiff += pair.bsdiff;
        total.twoSlots += pair.twoSlots;
        total.inPlace += pair.inPlace;
        total.xdelta3 += pair.xdelta3;
        total.zstd += pair.zstd;
        total.xz += pair.xz;
        total.blocks += pair.blocks;
        total.diffSeconds += pair.diffSeconds;
        total.bsdiffSeconds += pair.bsdiffSeconds;
        total.diffRssMiB = std::max(total.diffRssMiB, pair.diffRssMiB);
        total.bsdiffRssMiB = std::max(total.bsdiffRssMiB, pair.bsdiffRssMiB);
        total.applySeconds += pair.applySeconds;
        total.bspatchSeconds += pair.bspatchSeconds;
    }
    return total;
}

void printRow(const QStringList &cells)
{
    std::printf("| %s |\n", qPrintable(cells.join(QStringLiteral(" | "))));
    std::fflush(stdout);
}

QString number(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

// A table's header: its column names, and the rule under them with
// columnRule (left or right aligned) for every column after the first.
void printHeader(const QStringList &columns, const QString &columnRule)
{
    printRow(columns);
    QStringList rule(QStringLiteral("---"));
    while (rule.size() < columns.size()) {
        rule.append(columnRule);
    }
    printRow(rule);
}

void printPairHeader()
{
    printHeader({QStringLiteral("Pair"), QStringLiteral("New"), QStringLiteral("bsdiff"),
                 QStringLiteral("Two slots"), QStringLiteral("×"), QStringLiteral("In place 4K"),
                 QStringLiteral("×"), QStringLiteral("diff ms"), QStringLiteral("bsdiff ms"),
                 QStringLiteral("×"), QStringLiteral("diff MiB"), QStringLiteral("bsdiff MiB"),
                 QStringLiteral("×"), QStringLiteral("xdelta3 -9"), QStringLiteral("zstd -19"),
                 QStringLiteral("xz -9"), QStringLiteral("Blocks 4K"), QStringLiteral("apply ms/MiB"),
                 QStringLiteral("bspatch ms/MiB")},
                QStringLiteral("---:"));
}

void printFigures(const PairFigures &figures)
{
    printRow({figures.name, QString::number(figures.newLength), QString::number(figures.bsdiff),
              QString::number(figures.twoSlots), number(figures.twoSlotsRatio(), 2),
              QString::number(figures.inPlace), number(figures.inPlaceRatio(), 2),
              number(figures.diffSeconds * 1000, 1), number(figures.bsdiffSeconds * 1000, 1),
              number(figures.timeRatio(), 2), number(figures.diffRssMiB, 1), number(figures.bsdiffRssMiB, 1),
              number(figures.rssRatio(), 2), QString::number(figures.xdelta3), QString::number(figures.zstd),
              QString::number(figures.xz), QString::number(figures.blocks),
              number(figures.applySeconds * 1000 / figures.newMiB(), 1),
              number(figures.bspatchSeconds * 1000 / figures.newMiB(), 1)});
}

QString verdict(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("NOT MET");
}

// A ratio of a folder's total against its goal.
QString totalText(double ratio, double goal)
{
    return QStringLiteral("%1 %2").arg(number(ratio, 2), verdict(ratio <= goal));
}

// The pair with the highest ratio, and how many pairs are above the goal.
QString perPairText(const std::vector<PairFigures> &pairs,
                    const std::function<double(const PairFigures &)> &ratio, double goal)
{
    const auto worst = std::max_element(
        pairs.begin(), pairs.end(), [&ratio](const auto &a, const auto &b) { return ratio(a) < ratio(b); });
    const auto above = std::count_if(pairs.begin(), pairs.end(),
                                     [&ratio, goal](const PairFigures &pair) { return ratio(pair) > goal; });
    return QStringLiteral("worst %1 (%2), %3 of %4 above: %5")
        .arg(number(ratio(*worst), 2), worst->name)
        .arg(above)
        .arg(pairs.size())
        .arg(verdict(above == 0));
}

struct FolderFigures {
    QString label;
    std::vector<PairFigures> pairs;
    PairFigures total;
};

void printGoals(const std::vector<FolderFigures> &folders)
{
    QStringList header = {QStringLiteral("Goal, against bsdiff")};
    for (const FolderFigures &folder : folders) {
        header.append(folder.label);
    }
    std::printf("\n");
    printHeader(header, QStringLiteral("---"));
    const auto goalRow = [&folders](const QString &goal,
                                    const std::function<QString(const FolderFigures &)> &text) {
        QStringList cells = {goal};
        for (const FolderFigures &folder : folders) {
            cells.append(text(folder));
        }
        printRow(cells);
    };
    goalRow(QStringLiteral("1 two slots, total ≤ %1").arg(number(twoSlotsTotalGoal, 2)),
            [](const FolderFigures &folder) {
                return totalText(folder.total.twoSlotsRatio(), twoSlotsTotalGoal);
            });
    goalRow(QStringLiteral("1 two slots, every pair ≤ %1").arg(number(twoSlotsPairGoal, 2)),
            [](const FolderFigures &folder) {
                return perPairText(folder.pairs, &PairFigures::twoSlotsRatio, twoSlotsPairGoal);
            });
    goalRow(
        QStringLiteral("2 in place 4K, total ≤ %1").arg(number(inPlaceTotalGoal, 2)),
        [](const FolderFigures &folder) { return totalText(folder.total.inPlaceRatio(), inPlaceTotalGoal); });
    goalRow(QStringLiteral("3 diff time, total ≤ %1").arg(number(costGoal, 2)),
            [](const FolderFigures &folder) { return totalText(folder.total.timeRatio(), costGoal); });
    goalRow(QStringLiteral("3 diff time, every pair ≤ %1").arg(number(costGoal, 2)),
            [](const FolderFigures &folder) {
                return perPairText(folder.pairs, &PairFigures::timeRatio, costGoal);
            });
    goalRow(QStringLiteral("3 diff peak memory, largest ≤ %1").arg(number(costGoal, 2)),
            [](const FolderFigures &folder) { return totalText(folder.total.rssRatio(), costGoal); });
    goalRow(QStringLiteral("3 diff peak memory, every pair ≤ %1").arg(number(costGoal, 2)),
            [](const FolderFigures &folder) {
                return perPairText(folder.pairs, &PairFigures::rssRatio, costGoal);
            });
}

// The peers' paths in the order of peerNames; none, after saying which are
// missing, when any is.
std::optional<QStringList> findPeers()
{
    QStringList paths;
    QStringList missing;
    for (const QString &name : peerNames) {
        paths.append(QStandardPaths::findExecutable(name));
        if (paths.last().isEmpty()) {
            missing.append(name);
        }
    }
    if (!missing.isEmpty()) {
        std::printf("The delta figures need %s (tools/install-deps.sh bench).\n",
                    qPrintable(missing.join(QStringLiteral(", "))));
        return std::nullopt;
    }
    return paths;
}

// A program doing nothing (brenvik-cli printing its version, bsdiff and
// bspatch their usage, which exits 1): its best wall time and its highest
// peak memory.
ChildResult idleRun(const DeltaBenchSetup &setup, const QString &program, const QStringList &arguments)
{
    ChildResult idle = runChild(program, arguments, setup.scratch);
    for (int run = 0; run < setup.repeats; ++run) {
        const ChildResult again = runChild(program, arguments, setup.scratch);
        idle.wallSeconds = std::min(idle.wallSeconds, again.wallSeconds);
        idle.peakRssMiB = std::max(idle.peakRssMiB, again.peakRssMiB);
    }
    return idle;
}

// What each program costs doing nothing, shown below the table: how much of
// the times and the peak memory is the program's start alone.
struct IdleCosts {
    ChildResult cli;
    ChildResult bsdiff;
    ChildResult bspatch;
};

// What starting each program costs, and the largest peak memory of each
// folder above that.
void printIdleCosts(const IdleCosts &idle, const std::vector<FolderFigures> &folders)
{
    std::printf(
        "\nDoing nothing, brenvik-cli takes %.1f ms and %.1f MiB, bsdiff %.1f ms and %.1f MiB, bspatch "
        "%.1f ms. The largest peak memory above that:",
        idle.cli.wallSeconds * 1000, idle.cli.peakRssMiB, idle.bsdiff.wallSeconds * 1000,
        idle.bsdiff.peakRssMiB, idle.bspatch.wallSeconds * 1000);
    for (const FolderFigures &folder : folders) {
        std::printf(" %s, diff %.1f MiB and bsdiff %.1f MiB;", qPrintable(folder.label),
                    std::max(0.0, folder.total.diffRssMiB - idle.cli.peakRssMiB),
                    std::max(0.0, folder.total.bsdiffRssMiB - idle.bsdiff.peakRssMiB));
    }
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

bool runDeltaFigures(const DeltaBenchSetup &setup)
{
    const std::optional<QStringList> peers = findPeers();
    if (!peers) {
        return false;
    }
    const IdleCosts idle{idleRun(setup, setup.cli, {QStringLiteral("--version")}),
                         idleRun(setup, peerPath(*peers, "bsdiff"), {}),
                         idleRun(setup, peerPath(*peers, "bspatch"), {})};
    std::printf(
        "\nThe delta kind against bsdiff: sizes in bytes; times the best of %d warm runs of the whole "
        "program; peak memory the highest of them; × is the ratio against bsdiff.\n\n",
        setup.repeats);
    printPairHeader();
    PairMeasurer measurer(setup, *peers);
    std::vector<FolderFigures> folders;
    bool allMeasured = true;
    for (const PairFolder &folder : setup.folders) {
        FolderFigures figures{folder.label, {}, {}};
        for (const ImagePair &pair : findImagePairs(folder.path)) {
            const std::optional<PairFigures> measured = measurer.measure(pair);
            if (!measured) {
                printRow({pair.name, QStringLiteral("FAILED: ") + measurer.problem()});
                allMeasured = false;
                continue;
            }
            figures.pairs.push_back(*measured);
            figures.pairs.back().name = folder.label + QLatin1Char('/') + pair.name;
            printFigures(figures.pairs.back());
        }
        if (figures.pairs.empty()) {
            printRow({folder.label, QStringLiteral("no pairs in ") + folder.path});
            continue;
        }
        figures.total = totalOf(QStringLiteral("**%1 total**").arg(folder.label), figures.pairs);
        printFigures(figures.total);
        folders.push_back(figures);
    }
    if (folders.empty()) {
        return false;
    }
    printGoals(folders);
    printIdleCosts(idle, folders);
    return allMeasured;
}

} // namespace bench
