#pragma once

#include "core/String.h"

#include <string>
#include <utility>
#include <vector>

namespace CoreUnit {

// The attributes of one element, in the order they were first set (so that a
// saved file keeps the order of the loaded one).
class AttributeSet
{
public:
    bool has(const std::string& name) const;
    bool get(const std::string& name, String& value) const;
    void set(const std::string& name, const String& value);
    bool remove(const std::string& name);
    void clear() { mEntries.clear(); }

    using Entry = std::pair<std::string, String>;
    const std::vector<Entry>& entries() const { return mEntries; }

private:
    std::vector<Entry> mEntries;
};

// Name, label and attributes of a framework object.
class CoreElement
{
public:
    CoreElement() = default;
    explicit CoreElement(const String& name) : mName(name) {}
    virtual ~CoreElement() = default;

    virtual String getName() const { return mName; }
    virtual void setName(const String& name) { mName = name; }
    virtual String getLabel() const { return mLabel; }
    virtual void setLabel(const String& label) { mLabel = label; }
    // The name to show: the label when there is one, else the name, translated
    // through the toolkit's catalogues when one is loaded.
    String getTranslatedName() const;

    AttributeSet& getAttributeSet() { return mAttributes; }
    const AttributeSet& getAttributeSet() const { return mAttributes; }

    bool hasAttribute(const String& name) const;
    virtual bool hasAttribute(const std::string& name) const;

    // Getters return the fallback when the attribute is absent or its text
    // does not convert; a text that does not convert is reported once
    // (reportAttributeFallback).
    String getAttribute(const String& name, const String& fallback) const;
    bool getBoolAttribute(const String& name, bool fallback) const;
    int getIntAttribute(const String& name, int fallback) const;
    double getDoubleAttribute(const String& name, double fallback) const;

    void setAttribute(const String& name, const String& value);
    // defaultValue/omitDefault: when omitDefault is set and the value equals
    // the default, the attribute is removed instead of written.
    void setBoolAttribute(const String& name, bool value, bool defaultValue, bool omitDefault);
    void setIntAttribute(const String& name, int value, int defaultValue, int omitDefault);
    // decimals: digits after the point; minimum/maximum clamp the value when
    // minimum < maximum (0.0, 0.0 writes it unchanged). A value that is not
    // finite after the clamp (NaN always) leaves the attribute as it was and
    // is reported at level 3.
    void setDoubleAttribute(const String& name, double value, int decimals, double minimum, double maximum);
    bool removeAttribute(const String& name);

    // One level-3 record "<path>: attribute "<name>" = "<text>" is not
    // <expected>; using <used>". Each text of an attribute is reported once,
    // so getters that run again on the same text stay quiet; a new text is
    // reported again.
    void reportAttributeFallback(const String& name, const String& text, const char* expected,
                                 const String& used) const;

protected:
    // How records name this element; nodes give their path in the tree.
    virtual String getRecordPath() const { return mName; }

    // Dotted class path of the object; derived classes append their part.
    String mClassPath = "CoreUnit.CoreElement";

private:
    String mName;
    String mLabel;
    AttributeSet mAttributes;
    // Attribute texts already reported. Written only when a text does not
    // convert; like the attributes, guarded by the tree's write lock.
    mutable std::vector<AttributeSet::Entry> mReportedTexts;
};

} // namespace CoreUnit
