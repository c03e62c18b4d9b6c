// The SAX parser base of the system's XML record readers. libxml2 hands each event to a virtual
// operation; the base keeps the path of the open elements ("/package/guide/reference"), so a
// subclass recognises an element by its whole path. Documents are parsed without external
// entities, DTD loading or network access; entity replacement covers the predefined entities
// and character references. libxml2's own messages go to the log, never to stderr. One object
// parses one document.
#pragma once

#include <map>
#include <string>

struct _xmlParserCtxt;

class VeskU_XMLParser {
  public:
    explicit VeskU_XMLParser(bool replaceEntities);
    explicit VeskU_XMLParser(std::string& fileName);
    VeskU_XMLParser(const VeskU_XMLParser&) = delete;
    VeskU_XMLParser& operator=(const VeskU_XMLParser&) = delete;

    // Adds each (name, value) of the null-terminated array; an earlier value of a name stays.
    virtual void loadAttributes(std::map<std::string, std::string>& attributes,
                                const unsigned char** atts);
    virtual void pushXPath(const unsigned char* name);
    virtual void popXPath(const unsigned char* name);
    // The current path equals path without regard to case.
    virtual bool isXPath(const char* path);
    virtual ~VeskU_XMLParser();
    // Parses the file given at construction; false when it cannot be read or parsed at all.
    virtual bool parse();
    // Pushes the whole text; the end of the document is signalled by isError.
    virtual int parseString(std::string& text);
    // One more piece of the document; refused (-1) once isError has been asked.
    virtual int parseChunkFromStream(const char* chunk, int size);
    virtual void startElementSAX(const unsigned char* name, const unsigned char** atts) = 0;
    virtual void endElementSAX(const unsigned char* name) = 0;
    virtual void charactersFoundSAX(const unsigned char* ch, int len);
    virtual void errorEncounteredSAX(const char* msg, ...);
    // Whether the document is damaged: an error libxml2 reported, a stop of libxml2 without a
    // report, or an element still open at its end. The first call ends the document (pushes no
    // more): callers ask once every chunk is in.
    virtual bool isError();

  protected:
    // Signals the end of the document to libxml2 and checks that every element was closed.
    void finish();

    std::string m_xpath;
    std::string m_characters;
    _xmlParserCtxt* m_parserContext = nullptr;
    VeskU_XMLParser* m_pCharactersTarget = nullptr;
    std::string m_fileName;
    bool m_bError = false;

  private:
    int pushChunk(_xmlParserCtxt* context, const char* chunk, int size, bool last);

    bool m_finished = false;
};
