#pragma once
// Reading the providers' XML replies with RapidXML: elements are matched by
// their local name (a namespace prefix is ignored), and a body that is not
// well-formed is a failed Parse, never an exception.
//
// Threads: a document is a value of one thread.

#include <rapidxml/rapidxml.hpp>

#include <string>
#include <string_view>
#include <vector>

using CloudXmlNode = rapidxml::xml_node<char>;

class CloudXmlDocument {
public:
    CloudXmlDocument() = default;
    CloudXmlDocument(const CloudXmlDocument&) = delete;
    CloudXmlDocument& operator=(const CloudXmlDocument&) = delete;

    // False when the text is not well-formed XML; Root is null then.
    bool Parse(std::string_view text);
    // The first top-level element, or null.
    const CloudXmlNode* Root() const { return root_; }

private:
    std::vector<char> text_;
    rapidxml::xml_document<char> document_;
    const CloudXmlNode* root_ = nullptr;
};

// The element's name without its namespace prefix.
std::string_view CloudXmlLocalName(const CloudXmlNode* node);
// The first child element of that local name, or null.
const CloudXmlNode* CloudXmlChild(const CloudXmlNode* parent, std::string_view name);
// The next sibling element of the same local name, or null.
const CloudXmlNode* CloudXmlNextSibling(const CloudXmlNode* node);
// The element's text (entities decoded); empty for null.
std::string CloudXmlText(const CloudXmlNode* node);
// The text of the child element; false (text untouched) when there is none.
bool CloudXmlChildText(const CloudXmlNode* parent, std::string_view name, std::string* text);
