// Decoding one transcript packet into its five fields (the text as a QString, the id as a
// QUuid), 100 characters and 64,000 characters of text: Packet::decode (our one-pass reader)
// against the same job done with nlohmann/json, Qt's QJsonDocument, RapidJSON and simdjson.
// Only Packet::decode applies every rule of the wire; the others show what a general
// library costs before any rule is checked.
#include "Packet.h"
#include "Uuid.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#if defined(QC_HAVE_RAPIDJSON)
#include <rapidjson/document.h>
#endif
#if defined(QC_HAVE_SIMDJSON)
#include <simdjson.h>
#endif

using namespace Qt::StringLiterals;

namespace {

// What each decoder must hand back, in Qt's own types, so that a library's timing includes turning
// its strings into QString and QUuid and not just its parse.
struct Fields {
    qint64 version = 0;
    QString kind;
    QUuid id;
    QString text;
    bool success = false;
};

// Builds the input through the program's own encoder, so every decoder reads the same bytes. The
// letters repeat from a to z; the Chinese characters run through 512 consecutive code points from
// U+4E00.
QByteArray packetJson(qsizetype characters, bool chinese) {
    QString text;
    for (qsizetype i = 0; i < characters; ++i)
        text += chinese ? QChar(0x4E00 + int(i % 512)) : QChar(u'a' + int(i % 26));
    // Each of these characters takes three bytes in UTF-8, hence a third of the maximum: the 64000
    // asked for below are cut to 21333.
    if (chinese)
        text.truncate(Packet::maximumTextLength / 3);
    return Packet{.kind = Packet::Kind::transcript, .text = text}.encode();
}

// Times one decoder through a function pointer. The result is built and destroyed within each
// iteration, so freeing its strings counts too.
void run(benchmark::State &state, const QByteArray &json, Fields (*decode)(const QByteArray &)) {
    for (auto _ : state) {
        Fields fields = decode(json);
        benchmark::DoNotOptimize(fields);
    }
    // Counts the encoded JSON, not the text's characters, so the throughput of ASCII and Chinese
    // inputs is compared per byte read.
    state.SetBytesProcessed(int64_t(state.iterations()) * json.size());
}

Fields ours(const QByteArray &json) {
    Packet packet = Packet::decode(json);
    return {packet.version, Packet::rawValue(packet.kind), packet.id, std::move(packet.text),
            packet.success};
}

Fields withNlohmann(const QByteArray &json) {
    const nlohmann::json object = nlohmann::json::parse(json.cbegin(), json.cend());
    // A reference to the string inside the parsed tree spares a second std::string copy of the
    // text; the tree outlives its conversion below.
    const auto &text = object.at("text").get_ref<const std::string &>();
    return {object.at("version").get<qint64>(),
            QString::fromStdString(object.at("kind").get<std::string>()),
            *Uuid::parse(QString::fromStdString(object.at("id").get<std::string>())),
            QString::fromUtf8(text.data(), qsizetype(text.size())),
            object.at("success").get<bool>()};
}

Fields withQJsonDocument(const QByteArray &json) {
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    return {object.value("version"_L1).toInteger(), object.value("kind"_L1).toString(),
            *Uuid::parse(object.value("id"_L1).toString()), object.value("text"_L1).toString(),
            object.value("success"_L1).toBool()};
}

#if defined(QC_HAVE_RAPIDJSON)
Fields withRapidJson(const QByteArray &json) {
    rapidjson::Document document;
    // The length is passed, so the parser needs no terminating zero. RapidJSON checks UTF-8 only
    // when this flag asks for it.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.constData(),
                                                          std::size_t(json.size()));
    const auto string = [&](const char *key) {
        const auto &value = document[key];
        // The stored length keeps a text whole even if it holds an escaped zero character.
        return QString::fromUtf8(value.GetString(), qsizetype(value.GetStringLength()));
    };
    return {document["version"].GetInt64(), string("kind"), *Uuid::parse(string("id")),
            string("text"), document["success"].GetBool()};
}
#endif

#if defined(QC_HAVE_SIMDJSON)
Fields withSimdjson(const QByteArray &json) {
    // Kept between calls so that its buffers are reused and iterations after the first need not
    // allocate them again.
    thread_local simdjson::ondemand::parser parser;
    // simdjson reads in blocks past the end of the input and needs spare bytes there; this copy
    // provides them and is part of the measured time.
    const simdjson::padded_string padded(json.constData(), std::size_t(json.size()));
    simdjson::ondemand::document document = parser.iterate(padded);
    Fields fields;
    // On demand: the fields in the order they stand.
    fields.version = int64_t(document["version"]);
    const std::string_view kind = document["kind"];
    fields.kind = QString::fromUtf8(kind.data(), qsizetype(kind.size()));
    const std::string_view id = document["id"];
    fields.id = *Uuid::parse(QByteArrayView(id.data(), qsizetype(id.size())));
    // The view points into the parser's own buffer, which the next document overwrites, so the
    // text is copied into a QString before returning.
    const std::string_view text = document["text"];
    fields.text = QString::fromUtf8(text.data(), qsizetype(text.size()));
    fields.success = bool(document["success"]);
    return fields;
}
#endif

void registerAll() {
    struct Input {
        const char *name;
        QByteArray json;
    };
    // Static, as the decoders below are: the registered lambdas hold references to the entries and
    // run only after this function has returned.
    static const Input inputs[] = {{"100 chars", packetJson(100, false)},
                                   {"64000 chars", packetJson(64000, false)},
                                   {"21333 Chinese chars", packetJson(64000, true)}};
    struct Decoder {
        const char *name;
        Fields (*decode)(const QByteArray &);
    };
    static const Decoder decoders[] = {
        {"Packet::decode", ours},
        {"nlohmann", withNlohmann},
        {"QJsonDocument", withQJsonDocument},
#if defined(QC_HAVE_RAPIDJSON)
        {"RapidJSON", withRapidJson},
#endif
#if defined(QC_HAVE_SIMDJSON)
        {"simdjson", withSimdjson},
#endif
    };
    for (const Input &input : inputs) {
        for (const Decoder &decoder : decoders) {
            // One benchmark per pair, named like "nlohmann/100 chars": three inputs give nine with
            // the three decoders built in, fifteen with both optional libraries.
            benchmark::RegisterBenchmark(
                (std::string(decoder.name) + "/" + input.name).c_str(),
                [&input, &decoder](benchmark::State &state) {
                    run(state, input.json, decoder.decode);
                });
        }
    }
}

} // namespace

// Registration comes before the run, which covers only the benchmarks known by then.
int main(int argc, char **argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
