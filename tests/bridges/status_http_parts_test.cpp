// The status plugin's parts without a server: status-http.conf (each bad
// file told with its line and reason), the Write-time percentiles and the
// histogram as Prometheus sees it. The plugin in a running server is
// tests/bridges/status_http_test.py.
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bus/write_time.h"
#include "percentile.h"
#include "renderings.h"
#include "status_config.h"
#include "support/temp_dir.h"

TEST(StatusHttpConfig, ReadsSettingsAndRefusesBadOnes)
{
    // Each config case and password file lives in its own temporary directory, so paths in the
    // expected messages can be built from it.
    TempDir temp("status-http-config");
    const std::string dir = temp.path().string();
    const std::string password = dir + "/password";
    std::ofstream(password) << "s3cret\n";
    const std::string emptyPassword = dir + "/empty";
    // A file holding only a newline must count as having no password, as the "empty password" case
    // expects.
    std::ofstream(emptyPassword) << "\n";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // after "<path>:"; empty: accepted
        // Accepted cases that set no listen key are expected to end up with this default address.
        std::string listen = "127.0.0.1:8780";
    };
    const Case cases[] = {
        {"empty: the defaults", "", ""},
        {"comments and blanks", "# a comment\n\n   \n", ""},
        {"another loopback port", "listen = 127.0.0.2:9100\n", "", "127.0.0.2:9100"},
        {"all interfaces with credentials",
         "listen = 0.0.0.0:9100\nuser = op\npassword_file = " + password + "\n", "", "0.0.0.0:9100"},
        {"all interfaces without credentials", "# x\nlisten = 0.0.0.0:9100\n",
         "2: listen on 0.0.0.0:9100 reaches beyond this machine: set user and password_file, "
         "or listen on 127.0.0.1"},
        {"a LAN address without credentials", "listen = 192.168.1.4:80\n",
         "1: listen on 192.168.1.4:80 reaches beyond this machine"},
        {"no port", "listen = 127.0.0.1\n", "1: listen must be an IPv4 address and a port"},
        {"port 0", "listen = 127.0.0.1:0\n", "1: listen must be an IPv4 address and a port"},
        {"a host name", "listen = localhost:80\n", "1: listen must be an IPv4 address and a port"},
        {"user alone", "user = op\n", "1: user and password_file go together"},
        {"password_file alone", "\npassword_file = " + password + "\n",
         "2: user and password_file go together"},
        {"unreadable password_file", "user = op\npassword_file = " + dir + "/none\n",
         "2: cannot read password_file"},
        {"empty password", "user = op\npassword_file = " + emptyPassword + "\n",
         "2: password_file '" + emptyPassword + "' has no password"},
        {"unknown key", "listen = 127.0.0.1:1\nport = 80\n", "2: unknown key 'port'"},
        {"twice", "listen = 127.0.0.1:1\nlisten = 127.0.0.1:2\n",
         "2: 'listen' given twice (first on line 1)"},
        {"no equals sign", "listen 127.0.0.1:1\n", "1: expected 'key = value'"},
        {"too many connections", "max_connections = 1000\n", "1: max_connections must be 1 to 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/status-http.conf";
        // Truncating rewrites the same file for every case, so nothing from the previous case is
        // left in it.
        std::ofstream(path, std::ios::trunc) << c.text;
        // A fresh config per case keeps values from an earlier case from being mistaken for
        // defaults.
        StatusConfig config;
        std::string error;
        const bool ok = readStatusConfig(path, config, error);
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(c.listen, config.listen());
        } else {
            EXPECT_FALSE(ok);
            // find returning 0 means the message begins with "<path>:" plus the expected text;
            // anything after it is allowed, so a case may give only the start of a longer message.
            EXPECT_EQ(0u, error.find(path + ":" + c.error)) << error;
        }
    }
    StatusConfig config;
    std::string error;
    // A config file that does not exist is not an error; readStatusConfig succeeds and the listen
    // address keeps its default.
    EXPECT_TRUE(readStatusConfig(dir + "/missing.conf", config, error)) << "no file: defaults";
    EXPECT_EQ("127.0.0.1:8780", config.listen());
}

TEST(StatusHttpParts, BucketsAndPercentilesAgree)
{
    // A bucket's own bound falls into it; one nanosecond more into the next.
    for (size_t i = 0; i + 1 < writeTimeBuckets; ++i) {
        // The loop stops before the last bucket, whose top end is checked below with the largest
        // uint64 value.
        SCOPED_TRACE(i);
        EXPECT_EQ(i, writeTimeBucket(orvStatsWriteBound(static_cast<unsigned>(i))));
        EXPECT_EQ(i + 1, writeTimeBucket(orvStatsWriteBound(static_cast<unsigned>(i)) + 1));
    }
    EXPECT_EQ(0u, writeTimeBucket(0));
    EXPECT_EQ(writeTimeBuckets - 1, writeTimeBucket(~uint64_t(0)));

    uint64_t counts[ORV_STATS_WRITE_BUCKETS] = {};
    // With every count zero there is no quantile to report, and a negative result marks that.
    EXPECT_LT(histogramQuantile(counts, 0.5), 0) << "empty";
    // 98 Writes of about 10 us, 2 of about 3 ms.
    counts[writeTimeBucket(10000)] = 98;
    // Of 100 Writes, the 50th lies among the 98 near 10 us and the 99th past them among the 2 near
    // 3 ms. So p50 must fall inside 10 us's bucket and p99 inside 3 ms's, as the bounds below
    // check, in seconds.
    counts[writeTimeBucket(3000000)] = 2;
    const double p50 = histogramQuantile(counts, 0.5);
    const double p99 = histogramQuantile(counts, 0.99);
    EXPECT_GT(p50, 6e-6);
    EXPECT_LE(p50, 12.3e-6);
    EXPECT_GT(p99, 2e-3);
    EXPECT_LE(p99, 3.2e-3);
}

TEST(StatusHttpParts, HistogramInTheMetricsIsCumulative)
{
    auto stats = std::make_unique<OrvStats>();
    // Zeroing the whole struct leaves every count except the three set below at zero, so the
    // expected totals depend on these lines alone.
    std::memset(stats.get(), 0, sizeof *stats);
    stats->pluginCount = 1;
    OrvPluginStats& p = stats->plugins[0];
    // A quote and a backslash in the file name test label escaping: each becomes a
    // backslash-escaped pair in the label.
    std::strcpy(p.file, "a \"quoted\"\\name.so");
    p.writeBuckets[0] = 3;
    p.writeBuckets[5] = 2;
    p.writeBuckets[ORV_STATS_WRITE_BUCKETS - 1] = 1;
    p.writeTimeNs = 2500000000ull;
    // Buckets are cumulative: 3 at the first bound, 3 + 2 = 5 at bucket 5's bound, and 6 at +Inf
    // once the last bucket's 1 is added. The count is 6 too, and the sum turns 2500000000 ns into
    // 2.5 seconds.
    const std::string text = renderMetrics(*stats);
    const std::string label = "plugin=\"a \\\"quoted\\\"\\\\name.so\"";
    EXPECT_NE(std::string::npos,
              text.find("orvserver_plugin_write_seconds_bucket{" + label + ",le=\"5.12e-07\"} 3\n"));
    EXPECT_NE(std::string::npos,
              text.find("orvserver_plugin_write_seconds_bucket{" + label + ",le=\"4.096e-06\"} 5\n"));
    EXPECT_NE(std::string::npos,
              text.find("orvserver_plugin_write_seconds_bucket{" + label + ",le=\"+Inf\"} 6\n"));
    EXPECT_NE(std::string::npos, text.find("orvserver_plugin_write_seconds_count{" + label + "} 6\n"));
    EXPECT_NE(std::string::npos, text.find("orvserver_plugin_write_seconds_sum{" + label + "} 2.5\n"));
}
