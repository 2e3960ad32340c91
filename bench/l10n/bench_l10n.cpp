// Lookups as the views make them: a status text looked up, and a stored status re-translated on
// every evaluation.
#include "FakeDefaults.h"
#include "L10n.h"

#include <benchmark/benchmark.h>

using namespace Qt::StringLiterals;

namespace {

FakeDefaults &englishDefaults() {
    static FakeDefaults defaults = [] {
        FakeDefaults d;
        d.values.insert(u"interfaceLanguage"_s, u"en"_s);
        return d;
    }();
    return defaults;
}

void useEnglish() {
    L10n::setDefaults(&englishDefaults());
    L10n::setSystemLanguages({});
}

void BM_TextPlain(benchmark::State &state) {
    useEnglish();
    const QString source = u"等待附近的 iPhone · 无需路由器"_s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(L10n::text(source));
    }
}
BENCHMARK(BM_TextPlain);

void BM_TextWithArgument(benchmark::State &state) {
    useEnglish();
    const QString source = u"已连接 %@ · 点对点 Wi-Fi 已启用"_s;
    const QStringList arguments{u"Anna's iPhone"_s};
    for (auto _ : state) {
        benchmark::DoNotOptimize(L10n::text(source, arguments));
    }
}
BENCHMARK(BM_TextWithArgument);

// Found in the exact pass.
void BM_RetranslatePlain(benchmark::State &state) {
    useEnglish();
    const QString shown = u"等待附近的 iPhone · 无需路由器"_s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(L10n::retranslate(shown));
    }
}
BENCHMARK(BM_RetranslatePlain);

// Found in the pattern pass of the first table.
void BM_RetranslateStatusEnglish(benchmark::State &state) {
    useEnglish();
    const QString shown = u"Connected to Anna's iPhone · Peer-to-peer Wi-Fi enabled"_s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(L10n::retranslate(shown));
    }
}
BENCHMARK(BM_RetranslateStatusEnglish);

// Found in the pattern pass of the second table, after every pattern of the first.
void BM_RetranslateStatusChinese(benchmark::State &state) {
    useEnglish();
    const QString shown = u"直连断开，等待自动重连（对方已断开）"_s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(L10n::retranslate(shown));
    }
}
BENCHMARK(BM_RetranslateStatusChinese);

// No entry at all: both passes run to the end.
void BM_RetranslateUnknown(benchmark::State &state) {
    useEnglish();
    const QString shown = u"Something the tables do not know about at all"_s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(L10n::retranslate(shown));
    }
}
BENCHMARK(BM_RetranslateUnknown);

// The real defaults back end, as the application reads the language on every lookup.
void BM_TextWithSettingsDefaults(benchmark::State &state) {
    L10n::setDefaults(nullptr);
    L10n::setSystemLanguages({});
    const QString source = u"等待附近的 iPhone · 无需路由器"_s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(L10n::text(source));
    }
}
BENCHMARK(BM_TextWithSettingsDefaults);

} // namespace

BENCHMARK_MAIN();
