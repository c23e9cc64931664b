// The S-record loader's parser against srec_cat: the same 1 MiB image (S3 records of 32 data
// bytes, as linkers write them) loaded by the library through a pod that drops every byte it is
// sent, and converted to a binary by srec_cat (when installed). Prints the median wall time of
// each over several runs, their ratio, and a digest of the bytes the loader sent, which must not
// change from one version of the parser to the next.
//
//   srec_bench [runs]
#include "bdm/image_load.h"
#include "core/library_state.h"
#include "link/pod_primitives.h"
#include "srec_image.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

using namespace cfbdm;

namespace {

// A pod that takes every packet and answers each reply word with 0 (all good); it keeps only a
// digest (FNV-1a) and a count of what it was sent.
class DroppingPod final : public PodPrimitives {
public:
    uint64_t digest = 0xcbf29ce484222325u;
    uint64_t bytes = 0;

    void send8(uint8_t byte) override { add(byte); }
    void send_cmd_std(uint8_t last) override { add(last); }
    void send_cmd(uint8_t last) override { add(last); }
    uint16_t recv16() override { return 0; }
    uint8_t pod_port_read(uint16_t) override { return 0xFF; }
    void pod_port_write(uint16_t, uint8_t) override {}
    uint16_t max_pod_payload() override { return 1200; }
    void set_shift_speed(uint16_t) override {}
    bool osbdm_block_read(uint32_t, uint32_t, uint8_t, uint8_t *) override { return true; }
    bool osbdm_block_write(uint32_t, uint32_t, uint8_t, const uint8_t *) override { return true; }

private:
    void add(uint8_t b) {
        digest = (digest ^ b) * 0x100000001b3u;
        ++bytes;
    }
};

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds srec_cat takes to turn the file into a binary, or a negative value when it cannot run.
double srec_cat_seconds(const std::string &image) {
    const std::string output = image + ".bin";
    const char *argv[] = {"srec_cat", image.c_str(), "-o", output.c_str(), "-binary", nullptr};
    const double start = now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "srec_cat", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    const double seconds = now() - start;
    std::remove(output.c_str());
    return seconds;
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::string image = make_srec_image_file(0x40000000);
    if (image.empty()) {
        std::fprintf(stderr, "cannot write the image file\n");
        return 1;
    }
    auto &st = library_state;
    st.transport_kind = 1;
    st.pod_subkind = 1;
    st.port_open = true;
    DroppingPod pod;
    install_pod_primitives(&pod);

    std::vector<double> parser, tool;
    bool loaded = true;
    for (int i = 0; i < runs; ++i) {
        pod = DroppingPod{};
        const double start = now();
        loaded &= bdm::load_srec_file(image, 0);
        parser.push_back(now() - start);
        if (const double t = srec_cat_seconds(image); t >= 0) tool.push_back(t);
    }
    install_pod_primitives(nullptr);
    std::remove(image.c_str());

    std::printf("1 MiB S-record image, %d runs, median wall time\n", runs);
    std::printf("loader (pod dropping the bytes): %8.2f ms  %s, %llu bytes sent, digest %016llx\n",
                median(parser) * 1e3, loaded ? "loaded" : "FAILED", static_cast<unsigned long long>(pod.bytes),
                static_cast<unsigned long long>(pod.digest));
    if (tool.empty()) {
        std::printf("srec_cat: not run (not installed?)\n");
        return loaded ? 0 : 1;
    }
    std::printf("srec_cat to binary:              %8.2f ms\n", median(tool) * 1e3);
    std::printf("loader faster by:                %8.2f x\n", median(tool) / median(parser));
    return loaded ? 0 : 1;
}
