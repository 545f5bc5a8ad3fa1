#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/path/CloudPath.h"
#include "util/path/PathVector.h"

namespace {

using OwnedCloudPath = CloudPathT<std::string>;
using ViewCloudPath = CloudPathT<std::string_view>;

template <class Tokens>
std::vector<std::string> CloudTokens(const Tokens& tokens) {
    std::vector<std::string> out;
    for (size_t i = 0; i < tokens.size(); ++i) out.emplace_back(tokens[i]);
    return out;
}
std::vector<std::string> CloudTokens(const PathVectorStorage<std::string_view>& tokens) {
    std::vector<std::string> out;
    for (size_t i = 0; i < tokens.Count(); ++i) out.emplace_back(tokens.At(i));
    return out;
}

struct CloudPathCase {
    const char* text;
    bool service;
    bool valid;
    const char* provider;
    const char* part1;
    const char* part2;
    const char* ownedPath;  // the owning form keeps the text as given
    const char* viewPath;   // the view form ends at the last component
    const char* url;
    const char* root;
    const char* viewUrl = nullptr;  // when the view form's differs
};

// Both forms read every text alike, but for the path text.
const CloudPathCase kCloudPathCases[] = {
    {"cloud:/s3/eu-west-1/photos/a/b.txt", false, true, "s3", "eu-west-1", "photos", "a/b.txt", "a/b.txt",
     "cloud://s3/eu-west-1/photos/a/b.txt", "cloud://s3/eu-west-1/photos"},
    {"cloud://s3/eu-west-1/photos/a/b.txt", false, true, "s3", "eu-west-1", "photos", "a/b.txt", "a/b.txt",
     "cloud://s3/eu-west-1/photos/a/b.txt", "cloud://s3/eu-west-1/photos"},
    {"cloud:///s3//eu-west-1///photos/a//b/", false, true, "s3", "eu-west-1", "photos", "a//b/", "a//b",
     "cloud://s3/eu-west-1/photos/a//b/", "cloud://s3/eu-west-1/photos", "cloud://s3/eu-west-1/photos/a//b"},
    {"cloud://s3/eu-west-1/photos", false, true, "s3", "eu-west-1", "photos", "", "",
     "cloud://s3/eu-west-1/photos/", "cloud://s3/eu-west-1/photos"},
    {"cloud:/s3/eu-west-1/photos/dir/", false, true, "s3", "eu-west-1", "photos", "dir/", "dir",
     "cloud://s3/eu-west-1/photos/dir/", "cloud://s3/eu-west-1/photos", "cloud://s3/eu-west-1/photos/dir"},
    // Too few components: no resource part is recorded.
    {"cloud:/s3/eu-west-1", false, false, "s3", "", "", "", "", "cloud://s3/", "cloud://s3/"},
    {"cloud:/s3/eu-west-1", true, true, "s3", "eu-west-1", "", "", "", "cloud://s3/eu-west-1",
     "cloud://s3/eu-west-1"},
    {"cloud:/s3/eu-west-1/photos", true, false, "s3", "eu-west-1", "photos", "", "", "cloud://s3/eu-west-1",
     "cloud://s3/eu-west-1"},
    {"cloud:/od/tenant1/sites/Documents/x", false, true, "od", "tenant1", "sites", "x", "x",
     "cloud://od/tenant1/sites/Documents/x", "cloud://od/tenant1/sites/Documents"},
    // Two of three parts.
    {"cloud:/od/tenant1/sites", false, false, "od", "tenant1", "sites", "", "", "cloud://od/tenant1/sites/",
     "cloud://od/tenant1/sites"},
    {"cloud:/od/tenant1/sites/drive", false, true, "od", "tenant1", "sites", "", "",
     "cloud://od/tenant1/sites/drive/", "cloud://od/tenant1/sites/drive"},
    {"cloud:/azure/acct/cont/p", false, true, "azure", "acct", "cont", "p", "p", "cloud://azure/acct/cont/p",
     "cloud://azure/acct/cont"},
    {"cloud:/af/acct/share", false, true, "af", "acct", "share", "", "", "cloud://af/acct/share/",
     "cloud://af/acct/share"},
    {"cloud:/gs/proj/bkt/o", false, true, "gs", "proj", "bkt", "o", "o", "cloud://gs/proj/bkt/o",
     "cloud://gs/proj/bkt"},
    {"cloud:/ftp/a/b/c", false, false, "ftp", "a", "b", "c", "c", "cloud://ftp/a/b/c", "cloud://ftp/a/b"},
    {"cloud://xx/a/b", false, false, "xx", "a", "b", "", "", "cloud://xx/a/b/", "cloud://xx/a/b"},
    {"Cloud:/s3/r/b", false, false, "", "", "", "", "", "cloud://", "cloud://"},
    {"cloud:", false, false, "", "", "", "", "", "cloud://", "cloud://"},
    {"", false, false, "", "", "", "", "", "cloud://", "cloud://"},
    {"cloud:xyz/s3/r/b", false, false, "", "", "", "", "", "cloud://", "cloud://"},
};

template <class CP>
void CheckCloudPathCase(const CloudPathCase& c, const CP& path, const char* expectedPath, const char* expectedUrl) {
    EXPECT_EQ(path.IsValid(), c.valid);
    EXPECT_EQ(path.IsServicePath(), c.service);
    EXPECT_EQ(path.GetProvider(), c.provider);
    EXPECT_EQ(path.GetRegion(), c.part1);
    EXPECT_EQ(path.GetAccount(), c.part1);
    EXPECT_EQ(path.GetProject(), c.part1);
    EXPECT_EQ(path.GetBucket(), c.part2);
    EXPECT_EQ(path.GetResourcePart()[0], c.part1);
    EXPECT_EQ(path.GetResourcePart()[1], c.part2);
    EXPECT_EQ(path.GetResourcePart()[7], "");
    EXPECT_EQ(path.GetPath(), expectedPath);
    EXPECT_EQ(path.GetURL(), expectedUrl);
    EXPECT_EQ(path.GetRoot(), c.root);
    EXPECT_EQ(path.GetRootPrefixSize(), std::string_view(c.root).size());
}

TEST(CloudPath, BothFormsReadTheTable) {
    for (const CloudPathCase& c : kCloudPathCases) {
        SCOPED_TRACE(std::string(c.text) + (c.service ? " (service)" : ""));
        const std::string text = c.text;
        {
            SCOPED_TRACE("owning");
            CheckCloudPathCase(c, OwnedCloudPath(text, c.service), c.ownedPath, c.url);
        }
        {
            SCOPED_TRACE("view");
            CheckCloudPathCase(c, ViewCloudPath(text, c.service), c.viewPath, c.viewUrl ? c.viewUrl : c.url);
        }
    }
}

TEST(CloudPath, PathTokensAndTheOwnedCopy) {
    std::string text = "cloud:/s3/eu-west-1/photos/a//b.txt/";
    const OwnedCloudPath owned(text);
    const ViewCloudPath view(text);
    EXPECT_EQ(CloudTokens(owned.GetPathTokens()), (std::vector<std::string>{"a", "b.txt"}));
    EXPECT_EQ(CloudTokens(view.GetPathTokens()), (std::vector<std::string>{"a", "b.txt"}));
    EXPECT_EQ(owned.GetResourcePart().GetText(), "eu-west-1/photos");
    EXPECT_TRUE(owned.GetResourcePart().HasAll());
    // The owning form keeps nothing of the caller's text.
    text.assign(text.size(), 'x');
    EXPECT_EQ(owned.GetURL(), "cloud://s3/eu-west-1/photos/a//b.txt/");
    EXPECT_EQ(owned.GetBucket(), "photos");
    const OwnedCloudPath copy = owned;
    EXPECT_EQ(copy.GetURL(), "cloud://s3/eu-west-1/photos/a//b.txt/");
    EXPECT_EQ(CloudTokens(copy.GetPathTokens()), (std::vector<std::string>{"a", "b.txt"}));
}

TEST(CloudPath, ViewFormResourceTextIsTheSpanAsWritten) {
    const std::string text = "cloud:/od/t//r/d/x";
    const ViewCloudPath view(text);
    EXPECT_TRUE(view.IsValid());
    EXPECT_EQ(view.GetResourcePart().GetText(), "t//r/d");
    EXPECT_EQ(view.GetResourcePart()[2], "d");
    // Root and URL are canonical in both forms: the two agree on the root.
    EXPECT_EQ(view.GetRoot(), "cloud://od/t/r/d");
    EXPECT_EQ(view.GetRoot(), OwnedCloudPath(text).GetRoot());
    EXPECT_EQ(view.GetURL(), "cloud://od/t/r/d/x");
}

TEST(CloudPath, SetPathKeepsProviderAndResource) {
    OwnedCloudPath owned("cloud:/gs/proj/bkt/old");
    owned.SetPath("new/dir");
    EXPECT_EQ(owned.GetURL(), "cloud://gs/proj/bkt/new/dir");
    EXPECT_EQ(CloudTokens(owned.GetPathTokens()), (std::vector<std::string>{"new", "dir"}));
    EXPECT_EQ(owned.GetProject(), "proj");
    EXPECT_TRUE(owned.IsValid());

    const std::string text = "cloud:/gs/proj/bkt/old";
    ViewCloudPath view(text);
    const std::string next = "new//dir";
    view.SetPath(next);
    EXPECT_EQ(view.GetURL(), "cloud://gs/proj/bkt/new//dir");
    EXPECT_EQ(CloudTokens(view.GetPathTokens()), (std::vector<std::string>{"new", "dir"}));
}

TEST(CloudPath, IsCloudPathLooksOnlyAtTheScheme) {
    struct Case {
        const char* text;
        bool cloud;
    };
    for (const Case& c : {Case{"cloud:", true}, Case{"cloud:xyz", true}, Case{"cloud://s3/r/b", true},
                          Case{"Cloud:/s3", false}, Case{"cloud", false}, Case{"", false}, Case{"/cloud:", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ViewCloudPath::IsCloudPath(std::string_view(c.text)), c.cloud);
        EXPECT_EQ(OwnedCloudPath::IsCloudPath(std::string(c.text)), c.cloud);
    }
}

// The root as it stands in the text: canonical texts give GetRoot's text,
// others keep their slashes, and no root reaches outside its text.
TEST(CloudPath, RootViewStaysInsideTheText) {
    struct Case {
        const char* text;
        bool service;
        const char* rootView;
    };
    const Case cases[] = {
        {"cloud://s3/eu-west-1/photos/a/b", false, "cloud://s3/eu-west-1/photos"},
        {"cloud://s3/eu-west-1/photos", false, "cloud://s3/eu-west-1/photos"},
        {"cloud:/s3/eu-west-1/photos/a", false, "cloud:/s3/eu-west-1/photos"},
        {"cloud:///s3//eu-west-1//photos//a", false, "cloud:///s3//eu-west-1//photos"},
        {"cloud://s3/eu-west-1", true, "cloud://s3/eu-west-1"},
        {"cloud:/s3/eu-west-1", true, "cloud:/s3/eu-west-1"},
        {"cloud://s3/eu-west-1", false, "cloud://s3"},
        {"cloud://s3", false, "cloud://s3"},
        {"cloud:/s3", false, "cloud:/s3"},
        // Fewer than two components: no cloud path.
        {"cloud:", false, ""},
        {"cloud:/", false, ""},
        {"cloud:xyz/s3/r/b", false, ""},
        {"cloud://od/t/r/d/x", false, "cloud://od/t/r/d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        const std::string_view root = ViewCloudPath(text, c.service).GetRootView();
        EXPECT_EQ(root, c.rootView);
        if (!root.empty()) {
            EXPECT_EQ(root.data(), text.data());
            EXPECT_LE(root.size(), text.size());
        }
    }
}

// A path vector makes the whole root of a cloud path its first component,
// whatever delimiter it was given.
TEST(CloudPath, PathVectorTakesTheRootAsItsFirstComponent) {
    const PathVectorT<std::string> backslashed("cloud://s3/eu-west-1/photos/2019", '\\');
    EXPECT_EQ(backslashed.GetDelimiter(), '/');
    EXPECT_EQ(std::vector<std::string>(backslashed.begin(), backslashed.end()),
              (std::vector<std::string>{"cloud://s3/eu-west-1/photos", "2019"}));

    struct Case {
        const char* text;
        std::vector<std::string> components;
    };
    const Case cases[] = {
        {"cloud://s3/eu-west-1/photos/2019/summer", {"cloud://s3/eu-west-1/photos", "2019", "summer"}},
        {"cloud:/s3/eu-west-1/photos/2019/summer", {"cloud:/s3/eu-west-1/photos", "2019", "summer"}},
        {"cloud://s3/eu-west-1/photos", {"cloud://s3/eu-west-1/photos"}},
        {"cloud:/s3//eu-west-1/photos//a/", {"cloud:/s3//eu-west-1/photos", "a"}},
        {"cloud://od/t/sites/drive/x", {"cloud://od/t/sites/drive", "x"}},
        {"cloud://s3/eu-west-1", {"cloud://s3", "eu-west-1"}},
        // No cloud path: split as any other text.
        {"cloud:", {"cloud:"}},
        {"cloud:xyz/a", {"cloud:xyz", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        const PathVectorT<std::string> owned(text, '/');
        EXPECT_EQ(std::vector<std::string>(owned.begin(), owned.end()), c.components);
        EXPECT_EQ(owned.GetPath(), text);
        const PathVectorT<std::string_view> view(text, '/');
        EXPECT_EQ(std::vector<std::string>(view.begin(), view.end()), c.components);
    }
}

}  // namespace
