// The usual Google Benchmark table, on standard error: standard output keeps each benchmark
// program's key=value lines, so that `scripts/bench > figures.txt` holds only those.
#ifndef BENCH_TABLE_REPORTER_H_
#define BENCH_TABLE_REPORTER_H_

#include <benchmark/benchmark.h>

#include <iostream>

namespace hotword {
namespace bench {

class TableReporter : public benchmark::ConsoleReporter {
 public:
  bool ReportContext(const Context& context) override {
    SetOutputStream(&std::cerr);
    SetErrorStream(&std::cerr);
    return ConsoleReporter::ReportContext(context);
  }
};

}  // namespace bench
}  // namespace hotword

#endif  // BENCH_TABLE_REPORTER_H_
