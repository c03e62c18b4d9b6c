// A PDF whose page tree is one flat node against the same pages in a tree of fan-out 10: the
// kit's walk of every unit, as the index writer does it, and a search of the whole book for a
// word it lacks, each in a fresh process, alternately; the median times and their ratio
// flat / tree. Options: --pages N (default 100000), --reps N (default 3).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

// Objects 1 catalog, 2 root, 3 font, 4 contents, the pages from 5, then inner nodes.
std::string treePdf(int pages, int fanout) {
    // Object number n sits at objects[n - 1], while parent is indexed by the object number itself,
    // so page k is object 5 + k in both.
    std::vector<std::string> objects(4 + static_cast<size_t>(pages));
    // Every parent starts as 2, the root; grouping below overwrites it for whatever ends up under
    // an inner node.
    std::vector<int> parent(static_cast<size_t>(pages) + 5, 2);
    std::vector<int> level;
    std::vector<long> counts;
    std::vector<std::string> inner;
    for (int k = 0; k < pages; ++k) {
        level.push_back(5 + k);
        counts.push_back(1);
    }
    // Groups the current level bottom-up until it fits in one node. With 25 pages and fan-out 10,
    // the pages go under objects 30, 31 and 32 with counts 10, 10 and 5, and the loop stops at
    // three nodes. A fan-out of 0 skips it, leaving all pages directly under the root. A fan-out
    // of 1 would never shrink the level, so the loop would not end.
    while (fanout > 0 && static_cast<int>(level.size()) > fanout) {
        std::vector<int> up;
        std::vector<long> upCounts;
        for (size_t at = 0; at < level.size(); at += static_cast<size_t>(fanout)) {
            const int number = 5 + pages + static_cast<int>(inner.size());
            std::string kids;
            long count = 0;
            for (size_t k = at; k < level.size() && k < at + fanout; ++k) {
                kids += std::to_string(level[k]) + " 0 R ";
                count += counts[k];
                // Page numbers fit already; from the second round on the children are inner nodes,
                // whose numbers lie past the end.
                if (static_cast<size_t>(level[k]) >= parent.size())
                    parent.resize(static_cast<size_t>(level[k]) + 1, 2);
                parent[static_cast<size_t>(level[k])] = number;
            }
            // The node's own parent is not known until the next level is built, so @ holds its
            // place. /Count sums the pages below, not the direct kids.
            inner.push_back("<< /Type /Pages /Parent @ /Kids [" + kids + "] /Count " +
                            std::to_string(count) + " >>");
            up.push_back(number);
            upCounts.push_back(count);
        }
        level.swap(up);
        counts.swap(upCounts);
    }
    std::string rootKids;
    for (int kid : level) rootKids += std::to_string(kid) + " 0 R ";
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[1] = "<< /Type /Pages /Kids [" + rootKids + "] /Count " + std::to_string(pages) + " >>";
    objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    const std::string text = "BT /F1 12 Tf 20 100 Td (word) Tj ET";
    // /Length covers the text alone, without the line break before endstream.
    objects[3] =
        "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream";
    // Gives the topmost inner nodes an entry too: no round gave them a parent, so they read the
    // default 2.
    parent.resize(static_cast<size_t>(pages) + inner.size() + 6, 2);
    for (int k = 0; k < pages; ++k) {
        objects[4 + static_cast<size_t>(k)] =
            "<< /Type /Page /Parent " + std::to_string(parent[5 + static_cast<size_t>(k)]) +
            " 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 3 0 R >> "
            ">> >>";
    }
    // Appending in creation order puts inner[i] at object 5 + pages + i, the number its kids and
    // parent already refer to.
    for (size_t i = 0; i < inner.size(); ++i) {
        std::string node = inner[i];
        node.replace(node.find('@'), 1,
                     std::to_string(parent[5 + static_cast<size_t>(pages) + i]) + " 0 R");
        objects.push_back(node);
    }
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the byte where "N 0 obj" begins.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[24];
        // A cross-reference entry must be exactly 20 bytes; the space before the line break makes
        // up the last one.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// "--search PATH": opens the book and searches it whole for a word it lacks.
int searchBook(const std::string& path) {
    dpdoc::Document* document = qzbench::openBook("application/pdf", path);
    if (!document)
        return 1;
    dpdoc::Range found;
    // The pages hold just "word", so the search cannot stop early at a match. The result is
    // printed, and the exit code stays 0 either way.
    const bool hit = document->findText(document->getBeginning(), document->getEnd(), 0,
                                        dp::String("absent"), &found);
    document->release();
    std::printf("%d\n", hit ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    if (qzbench::runCommonMode(argc, argv, &exitCode))
        return exitCode;
    // The timed child is this same program, so its mode has to be handled before any folder or PDF
    // is made.
    if (argc == 3 && std::strcmp(argv[1], "--search") == 0)
        return searchBook(argv[2]);
    int pages = 100000;
    int reps = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--pages") == 0)
            pages = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--reps") == 0)
            reps = std::atoi(argv[i + 1]);
    }
    const std::string dir = qzbench::makeFolder("qzkit-pagetree");
    const std::string flat = dir + "/flat.pdf", tree = dir + "/tree.pdf";
    for (const auto& book : {std::make_pair(flat, 0), std::make_pair(tree, 10)}) {
        FILE* out = std::fopen(book.first.c_str(), "wb");
        const std::string bytes = treePdf(pages, book.second);
        if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", book.first.c_str());
            return 1;
        }
        // Closing flushes the buffered bytes, so the child processes find a complete file.
        std::fclose(out);
    }
    const std::string self = qzbench::selfPath();
    std::printf("%d pages, %d repetitions, fresh process each, flat / tree of fan-out 10\n", pages,
                reps);
    struct Mode {
        const char* name;
        const char* option;
    } modes[] = {{"walk (index writer)", "--walk"}, {"search (findText)", "--search"}};
    for (const Mode& mode : modes) {
        qzbench::Samples flatSamples, treeSamples;
        for (int r = 0; r < reps; ++r) {
            std::vector<std::string> first{self, mode.option};
            std::vector<std::string> second{self, mode.option};  // run through --measure
            // --walk takes a MIME type before the path. --search must not get one: a fourth
            // argument would miss the argc == 3 test and start the whole benchmark inside the
            // child.
            if (std::strcmp(mode.option, "--walk") == 0) {
                first.push_back("application/pdf");
                second.push_back("application/pdf");
            }
            first.push_back(flat);
            second.push_back(tree);
            qzbench::Run flatRun, treeRun;
            if (!qzbench::runAlternately(self, "page tree", first, second, flatSamples, treeSamples,
                                         &flatRun, &treeRun))
                return 1;
        }
        const double f = qzbench::median(flatSamples.seconds);
        const double t = qzbench::median(treeSamples.seconds);
        // A ratio above 1 means the flat tree is slower: 6 s against 4 s gives 1.50.
        std::printf("%-22s flat %8.2f s  tree %8.2f s  ratio %.2f\n", mode.name, f, t, f / t);
    }
    qzbench::removeFolder(dir);
    return 0;
}
