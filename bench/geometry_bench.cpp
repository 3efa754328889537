// Geometry library operations beside the same operations in Eigen 3.4.
//
// Each operation runs as "<operation>/legacy" and "<operation>/eigen" on the same
// inputs; after the usual report a table gives the time per operation of both,
// their ratio and the ratio that the library is held to. With repetitions the
// table takes the median of each. Both sides are compiled in this one file with
// the same flags, and the library with them too (bench/CMakeLists.txt builds one
// program per optimisation level), so assertions are in the same state for both
// (kept active, as in every build of ours, unless configured with
// -DSPH_KEEP_ASSERTIONS=OFF).

#include "Matrix.h"
#include "Matrix3d.h"
#include "Quaternion.h"
#include "Vector3d.h"

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifndef GEOMETRY_BENCH_LEVEL
// The text goes only into the heading of the ratio table, so a build that leaves it undefined
// measures the same. A definition from the build must expand to a string literal.
#define GEOMETRY_BENCH_LEVEL "the build's optimisation level"
#endif

namespace {

constexpr const char* kLevel = GEOMETRY_BENCH_LEVEL;

// Operations per benchmark iteration for the small value types; large enough
// that the loop overhead of the framework does not show.
constexpr int kBatch = 256;
// Different matrices per iteration of the decomposition, so that the branch
// history of one input does not flatter either side.
constexpr int kMatrices = 16;

// Entry i of a library vector and entry i of its Eigen twin hold the same numbers, so both sides
// of a comparison do the same arithmetic. The benchmarks only read them through the const
// reference from Small().
struct SmallInputs
{
    std::vector<Quat> quats1, quats2;
    std::vector<Vector3d> vectors;
    std::vector<Matrix3d> matrices1, matrices2;
    std::vector<Eigen::Quaterniond> eigenQuats1, eigenQuats2;
    std::vector<Eigen::Vector3d> eigenVectors;
    std::vector<Eigen::Matrix3d> eigenMatrices1, eigenMatrices2;

    SmallInputs()
    {
        // The fixed seed gives the same inputs on every run of one program. The draws share one
        // engine, so adding or reordering them changes every input that follows.
        std::mt19937 engine(7);
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        // Four normal draws scaled to length one give rotations spread evenly over all directions.
        // The Eigen copy is read back from q after Normalize(), so it matches whatever order the
        // compiler evaluated the draws in. Eigen's constructor takes w first.
        auto unitQuat = [&](Quat& q, Eigen::Quaterniond& e) {
            q = Quat(normal(engine), normal(engine), normal(engine), normal(engine));
            q.Normalize();
            e = Eigen::Quaterniond(q.GetW(), q.GetX(), q.GetY(), q.GetZ());
        };
        // The library counts rows and columns from 1 and Eigen from 0, so m(1, 1) pairs with e(0,
        // 0). The chained assignment makes one draw serve both.
        auto matrix = [&](Matrix3d& m, Eigen::Matrix3d& e) {
            for (int i = 1; i <= 3; ++i)
                for (int j = 1; j <= 3; ++j)
                    e(i - 1, j - 1) = m(i, j) = uniform(engine);
        };
        // The fill loop below assigns by index, so each vector must have its full length first.
        quats1.resize(kBatch);
        quats2.resize(kBatch);
        vectors.resize(kBatch);
        matrices1.resize(kBatch);
        matrices2.resize(kBatch);
        eigenQuats1.resize(kBatch);
        eigenQuats2.resize(kBatch);
        eigenVectors.resize(kBatch);
        eigenMatrices1.resize(kBatch);
        eigenMatrices2.resize(kBatch);
        for (int i = 0; i < kBatch; ++i)
        {
            unitQuat(quats1[i], eigenQuats1[i]);
            unitQuat(quats2[i], eigenQuats2[i]);
            vectors[i] = Vector3d(uniform(engine), uniform(engine), uniform(engine), false);
            eigenVectors[i] = Eigen::Vector3d(vectors[i].GetX(), vectors[i].GetY(), vectors[i].GetZ());
            matrix(matrices1[i], eigenMatrices1[i]);
            matrix(matrices2[i], eigenMatrices2[i]);
        }
    }
};

const SmallInputs& Small()
{
    // Built on the first call and shared by the small benchmarks. They call Small() before their
    // timed loop, so generating the inputs is not measured.
    static const SmallInputs inputs;
    return inputs;
}

// Holds kMatrices symmetric matrices of one size, the same values in both libraries' types.
struct SymmetricInputs
{
    std::vector<Matrix> legacy;
    std::vector<Eigen::MatrixXd> eigen;

    explicit SymmetricInputs(int size)
    {
        // The seed depends on the size, for example 103 for 3 x 3, so each size gets the same
        // matrices even when a filter leaves other sizes out.
        std::mt19937 engine(static_cast<unsigned>(100 + size));
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (int k = 0; k < kMatrices; ++k)
        {
            Matrix a(size, size);
            Eigen::MatrixXd e(size, size);
            // Walks the lower triangle and writes each draw to both mirrored places, which makes
            // the matrix exactly symmetric. At size 3, six draws fill nine elements; on the
            // diagonal both writes hit the same element.
            for (int i = 1; i <= size; ++i)
                for (int j = 1; j <= i; ++j)
                    e(i - 1, j - 1) = e(j - 1, i - 1) = a(i, j) = a(j, i) = uniform(engine);
            legacy.push_back(a);
            eigen.push_back(e);
        }
    }
};

// Keeps the inputs of each size after the first request, because the framework may call a
// benchmark function several times while it settles the iteration count. References stay valid as
// sizes are added, since std::map does not move its elements. The map has no lock, so calls must
// come from one thread at a time, as with the benchmarks registered in main().
const SymmetricInputs& Symmetric(int size)
{
    static std::map<int, SymmetricInputs> inputs;
    auto found = inputs.find(size);
    if (found == inputs.end())
        found = inputs.emplace(size, SymmetricInputs(size)).first;
    return found->second;
}

// Call this after the timed loop, when the iteration count is final. The item count makes the
// framework report items_per_second, from which RatioReporter derives its times; a benchmark
// without it is missing from the table. For example, 1000 iterations of 256 operations count as
// 256000 items.
void Finish(benchmark::State& state, int perIteration)
{
    state.SetItemsProcessed(state.iterations() * perIteration);
}

// --- quaternion product ------------------------------------------------------

void QuatProductLegacy(benchmark::State& state)
{
    const auto& in = Small();
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            // The result is never used, so without DoNotOptimize the compiler could drop the
            // product and the loop would time nothing. The other small benchmarks do the same.
            Quat r = in.quats1[i] * in.quats2[i];
            benchmark::DoNotOptimize(r);
        }
    }
    Finish(state, kBatch);
}

void QuatProductEigen(benchmark::State& state)
{
    const auto& in = Small();
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            Eigen::Quaterniond r = in.eigenQuats1[i] * in.eigenQuats2[i];
            benchmark::DoNotOptimize(r);
        }
    }
    Finish(state, kBatch);
}

// --- rotating a vector ---------------------------------------------------------

// q·v·q⁻¹ through the quaternion product.
void RotateVectorByProductLegacy(benchmark::State& state)
{
    const auto& in = Small();
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            Vector3d r = in.quats1[i] * in.vectors[i];
            benchmark::DoNotOptimize(r);
        }
    }
    Finish(state, kBatch);
}

// Vector3d::Rotate(const Quat&), the rotation-matrix form.
void RotateVectorLegacy(benchmark::State& state)
{
    const auto& in = Small();
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            // Rotate() works on the vector in place, so each turn starts from a copy and the
            // shared input stays unchanged. The copy is part of the measured time.
            Vector3d r(in.vectors[i]);
            r.Rotate(in.quats1[i]);
            benchmark::DoNotOptimize(r);
        }
    }
    Finish(state, kBatch);
}

// The Eigen side for both library ways of rotating a vector; main() registers it under both names.
void RotateVectorEigen(benchmark::State& state)
{
    const auto& in = Small();
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            Eigen::Vector3d r = in.eigenQuats1[i] * in.eigenVectors[i];
            benchmark::DoNotOptimize(r);
        }
    }
    Finish(state, kBatch);
}

// --- quaternion to rotation matrix --------------------------------------------

void QuatToMatrixLegacy(benchmark::State& state)
{
    const auto& in = Small();
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            Matrix3d r = in.quats1[i].RotationMatrix();
            benchmark::DoNotOptimize(r);
        }
    }
    Finish(state, kBatch);
}

void QuatToMatrixEigen(benchmark::State& state)
{
    const auto& in = Small();
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            Eigen::Matrix3d r = in.eigenQuats1[i].toRotationMatrix();
            benchmark::DoNotOptimize(r);
        }
    }
    Finish(state, kBatch);
}

// --- 3 x 3 product -------------------------------------------------------------

void Product3x3Legacy(benchmark::State& state)
{
    const auto& in = Small();
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            Matrix r = in.matrices1[i] * in.matrices2[i];
            benchmark::DoNotOptimize(r);
        }
    }
    Finish(state, kBatch);
}

void Product3x3Eigen(benchmark::State& state)
{
    const auto& in = Small();
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
        {
            // The named result type makes Eigen evaluate the product here. With auto, r would be
            // an unevaluated expression and the multiplication would not be timed.
            Eigen::Matrix3d r = in.eigenMatrices1[i] * in.eigenMatrices2[i];
            benchmark::DoNotOptimize(r);
        }
    }
    Finish(state, kBatch);
}

// --- eigen decomposition of a symmetric matrix ---------------------------------

// The result matrices are reused between calls, as a caller would keep them.
void EigenDecompositionLegacy(benchmark::State& state, int size)
{
    const auto& in = Symmetric(size);
    Matrix V, D;
    for (auto _ : state)
    {
        for (int k = 0; k < kMatrices; ++k)
        {
            bool ok = in.legacy[k].Eigenvalues(V, D);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(V.GetData());
            benchmark::DoNotOptimize(D.GetData());
            // The lines above hand the result pointers to the optimiser barrier; this one makes
            // the compiler assume that the memory behind them is read, so the element writes must
            // really happen.
            benchmark::ClobberMemory();
        }
    }
    Finish(state, kMatrices);
}

// Eigen's dynamic-size solver, also reused between calls.
void EigenDecompositionEigen(benchmark::State& state, int size)
{
    const auto& in = Symmetric(size);
    // Giving the size here reserves the solver's storage before timing starts.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(size);
    for (auto _ : state)
    {
        for (int k = 0; k < kMatrices; ++k)
        {
            solver.compute(in.eigen[k], Eigen::ComputeEigenvectors);
            benchmark::DoNotOptimize(solver.eigenvalues().data());
            benchmark::DoNotOptimize(solver.eigenvectors().data());
            benchmark::ClobberMemory();
        }
    }
    Finish(state, kMatrices);
}

// Prints the normal console report and collects the time per operation of
// every run, to print the side-by-side table at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // The framework calls this during the run, once for each group of results. It keeps single
    // runs and the median aggregate, and passes over failed runs and other aggregates such as the
    // mean.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median)
                continue;
            const auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end() || rate->second.value <= 0.0)
                continue;
            // Turns a rate into time per operation: 50 million items per second become 20 ns. The
            // check above keeps a zero rate out of the division.
            const double nsPerOp = 1e9 / rate->second.value;
            // The run name carries no aggregate suffix, so a median lands in the same entry as the
            // repetitions it summarises.
            const std::string name = run.run_name.str();
            Times& times = timesByName[name];
            if (median)
                times.median = nsPerOp;
            else
                times.runs.push_back(nsPerOp);
            // The map sorts by name, so this list keeps the order in which benchmarks first
            // reported, and the table follows it.
            if (std::find(order.begin(), order.end(), name) == order.end())
                order.push_back(name);
        }
    }

    // limits: the largest ratio allowed per operation label; a label without
    // one is printed for information only.
    void PrintRatios(const std::map<std::string, double>& limits) const
    {
        std::printf("\ngeometry library vs Eigen %d.%d.%d at %s"
                    " (ns per operation; medians over the repetitions, if any)\n",
                    EIGEN_WORLD_VERSION, EIGEN_MAJOR_VERSION, EIGEN_MINOR_VERSION, kLevel);
        std::printf("%-28s %12s %12s %7s %7s %11s\n", "operation", "legacy ns/op", "eigen ns/op", "ratio",
                    "limit", "ratio/limit");
        for (const std::string& name : order)
        {
            // Each legacy entry leads to one row, and its partner is found by name alone.
            // "eigen_decomposition/legacy/3" has its slot at 19, looks up
            // "eigen_decomposition/eigen/3" and is labelled "eigen_decomposition/3". If a filter
            // left out the Eigen half, there is no row.
            const std::string::size_type slot = name.find("/legacy");
            if (slot == std::string::npos)
                continue;
            std::string eigenName = name;
            eigenName.replace(slot, 7, "/eigen");
            const auto eigen = timesByName.find(eigenName);
            if (eigen == timesByName.end())
                continue;
            std::string label = name;
            label.erase(slot, 7);
            const double legacy = timesByName.at(name).Median();
            const double ratio = legacy / eigen->second.Median();
            // The limit is looked up by the part before the first slash, so all sizes of the
            // decomposition share one. A label without a slash is used whole, because substr
            // accepts npos as a length.
            const auto limit = limits.find(label.substr(0, label.find('/')));
            if (limit == limits.end())
            {
                std::printf("%-28s %12.2f %12.2f %7.2f %7s %11s\n", label.c_str(), legacy, eigen->second.Median(),
                            ratio, "-", "-");
                continue;
            }
            // A last column above 1 means the limit is exceeded: 36 ns against 20 ns is a ratio of
            // 1.80, and with a limit of 1.5 it shows 1.20. The figure is only printed and does not
            // affect the exit code.
            std::printf("%-28s %12.2f %12.2f %7.2f %7.2f %11.2f\n", label.c_str(), legacy, eigen->second.Median(),
                        ratio, limit->second, ratio / limit->second);
        }
    }

private:
    struct Times
    {
        std::vector<double> runs;
        // Zero means that the framework has reported no median.
        double median = 0.0;

        // The framework's median when it reported one, else that of the runs seen.
        double Median() const
        {
            if (median > 0.0 || runs.empty())
                return median;
            std::vector<double> sorted(runs);
            std::sort(sorted.begin(), sorted.end());
            const std::size_t half = sorted.size() / 2;
            // With runs of 10, 12, 14 and 20 ns, half is 2 and the result is (12 + 14) / 2 = 13;
            // with three runs it is the middle one.
            return sorted.size() % 2 == 1 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2.0;
        }
    };

    std::map<std::string, Times> timesByName;
    std::vector<std::string> order;
};

} // namespace

int main(int argc, char** argv)
{
    struct Pair { const char* name; void (*legacy)(benchmark::State&); void (*eigen)(benchmark::State&); };
    const Pair small[] = {
        {"quat_product", QuatProductLegacy, QuatProductEigen},
        {"rotate_vector", RotateVectorLegacy, RotateVectorEigen},
        {"rotate_vector_by_product", RotateVectorByProductLegacy, RotateVectorEigen},
        {"quat_to_matrix", QuatToMatrixLegacy, QuatToMatrixEigen},
        {"product_3x3", Product3x3Legacy, Product3x3Eigen},
    };
    for (const Pair& pair : small)
    {
        // PrintRatios() pairs the two sides by these exact suffixes, so a change here needs the
        // same change there.
        benchmark::RegisterBenchmark((std::string(pair.name) + "/legacy").c_str(), pair.legacy);
        benchmark::RegisterBenchmark((std::string(pair.name) + "/eigen").c_str(), pair.eigen);
    }
    for (int size = 3; size <= 8; ++size)
    {
        const std::string suffix = "/" + std::to_string(size);
        // The size comes after the side, and is also bound as the extra argument of the benchmark
        // function.
        benchmark::RegisterBenchmark(("eigen_decomposition/legacy" + suffix).c_str(), EigenDecompositionLegacy, size);
        benchmark::RegisterBenchmark(("eigen_decomposition/eigen" + suffix).c_str(), EigenDecompositionEigen, size);
    }

    benchmark::Initialize(&argc, argv);
    // Initialize() has removed the flags it knows from argv, so anything left is a mistyped or
    // foreign argument and ends the program before any measuring.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The table needs the collected times, so it comes after the run. The keys must equal the
    // registered names without side and size; rotate_vector_by_product has no entry and is printed
    // with dashes.
    reporter.PrintRatios({
        {"quat_product", 1.5},
        {"rotate_vector", 1.5},
        {"quat_to_matrix", 1.5},
        {"product_3x3", 1.5},
        {"eigen_decomposition", 1.1},
    });
    benchmark::Shutdown();
    return 0;
}
