// The JSON outputs of xdiag-dump: the system-information document pretty-printed (--info), and one JSON object per
// record, one per line (--json), for scripts.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

#include "log_model.h"
#include "text_printer.h"

namespace xdiag_dump {

// The document indented; a document that is not valid JSON is printed as stored. False when the log has none.
bool printInfo(const xdiag_reader::Log& log, std::ostream& out);

// `host`: the record carries its log's host name, as when several logs are read as one.
nlohmann::ordered_json recordToJson(const xdiag_reader::Log& log, const xdiag_reader::Record& record,
                                    bool host = false);
void printJsonLines(const xdiag_reader::Log& log, std::ostream& out);

class JsonLinesSink : public BufferedSink {
public:
    using BufferedSink::BufferedSink;
    void record(const xdiag_reader::Log& log, const xdiag_reader::RecordView& view,
                const xdiag_reader::Record& record) override;
    void begin(const xdiag_reader::Log& log) override;
    void end(const xdiag_reader::Log& log) override;

private:
    size_t logs_ = 0; // several logs read as one: each record names its host
};

// Every JSON text the dump writes goes through here: texts from logs are not always valid UTF-8.
std::string dumpJson(const nlohmann::ordered_json& value, int indent = -1);

} // namespace xdiag_dump
