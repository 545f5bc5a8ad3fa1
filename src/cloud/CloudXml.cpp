/*
 * Parses an XML reply into a RapidXML tree and walks it by element name. CloudXmlDocument::Parse
 * copies the text and builds the tree over that copy, so nodes and the names read from them are
 * valid only until the next Parse or the document's end. Callers start at Root and go down with
 * CloudXmlChild, whose null result can be passed on to CloudXmlChild and CloudXmlText.
 */
#include "cloud/CloudXml.h"

bool CloudXmlDocument::Parse(std::string_view text) {
    // The old tree points into text_, so it is dropped before the buffer is overwritten.
    root_ = nullptr;
    document_.clear();
    // RapidXML parses in place and needs the terminating NUL.
    text_.assign(text.begin(), text.end());
    text_.push_back('\0');
    try {
        document_.parse<rapidxml::parse_default>(text_.data());
    } catch (const rapidxml::parse_error&) {
        document_.clear();
        return false;
    }
    for (const CloudXmlNode* node = document_.first_node(); node; node = node->next_sibling()) {
        if (node->type() == rapidxml::node_element) {
            root_ = node;
            break;
        }
    }
    // An empty body also gets here: it parses, but Root stays null.
    return true;
}

std::string_view CloudXmlLocalName(const CloudXmlNode* node) {
    const std::string_view name(node->name(), node->name_size());
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const CloudXmlNode* CloudXmlChild(const CloudXmlNode* parent, std::string_view name) {
    if (!parent) return nullptr;
    for (const CloudXmlNode* child = parent->first_node(); child; child = child->next_sibling())
        if (child->type() == rapidxml::node_element && CloudXmlLocalName(child) == name) return child;
    return nullptr;
}

// Unlike CloudXmlChild, this needs a non-null node.
const CloudXmlNode* CloudXmlNextSibling(const CloudXmlNode* node) {
    const std::string_view name = CloudXmlLocalName(node);
    for (const CloudXmlNode* next = node->next_sibling(); next; next = next->next_sibling())
        if (next->type() == rapidxml::node_element && CloudXmlLocalName(next) == name) return next;
    return nullptr;
}

std::string CloudXmlText(const CloudXmlNode* node) {
    if (!node) return std::string();
    return std::string(node->value(), node->value_size());
}

bool CloudXmlChildText(const CloudXmlNode* parent, std::string_view name, std::string* text) {
    const CloudXmlNode* child = CloudXmlChild(parent, name);
    if (!child) return false;
    *text = CloudXmlText(child);
    return true;
}
