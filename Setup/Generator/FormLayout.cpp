// Laying out the setup forms from the tables: placement, ids, strings and
// display conditions.
#include "FormLayout.h"
#include "FormNotation.h"

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

namespace SetupTables {

namespace fs = std::filesystem;

namespace {

// IFR question flags used here (the values of EFI_IFR_FLAG_*).
constexpr uint8_t FLAG_CALLBACK = 0x04;
constexpr uint8_t FLAG_RESET_REQUIRED = 0x10;

// The form that carries every question whose list is the hide list: never
// offered, it exists so that those fields still get their defaults.
constexpr uint16_t HIDE_FORM = 28;
// Option-set label that marks a question as hidden. AddQuestion sends a question with this label
// to HIDE_FORM whatever its placement row says, and the later steps skip such questions when they
// look for one to show, claim or borrow a prompt from.
const char *const HIDE_SET = "S1";

}  // namespace

using namespace FormNotation;

// Searches in form order and throws TableError for an unknown id, so a caller never has to test
// for a missing page. The reference points into Forms and lasts only as long as that vector is
// left unchanged.
const FormPage &FormsLayout::Form(uint16_t Id) const
{
  for (const FormPage &F : Forms) {
    if (F.Info.Id == Id) {
      return F;
    }
  }
  throw TableError("no form " + std::to_string(Id));
}

// Goes through the index maps that OrderFormSet and AssignIds fill, so it works only after both
// have run. AssignConditions calls it for the exception alone, to prove that each tested field has
// a question.
const Question &FormsLayout::Tested(bool Feature, uint32_t Offset) const
{
  const auto &Map = Feature ? FeatureQuestionAt : FirstQuestionAt;
  auto It = Map.find(Offset);
  if (It == Map.end()) {
    std::ostringstream Out;
    Out << "no question stores " << (Feature ? "feature byte " : "record offset 0x") << std::hex << Offset;
    throw TableError(Out.str());
  }
  return Questions[It->second];
}

namespace {

// Builds the layout step by step; each step reads one table or derives one
// property of the questions from what the steps before it left.
class LayoutBuilder {
public:
  LayoutBuilder(const Tables &Tables, const fs::path &DataDir) : T(Tables), Dir(DataDir) {}

  // The order of the steps matters. Conditions come before placement because the claims decide how
  // many questions an element gets; OrderFormSet then fixes the question indexes that later steps
  // store. AssignIds picks the question a condition tests, which AssignConditions looks up, and
  // AssignStrings needs the prompt texts that the claims leave behind.
  FormsLayout Build()
  {
    LoadFormSet();
    LoadFixedStrings();
    LoadForms();
    LoadConditions();
    CountExtraQuestions();
    PlaceQuestions();
    LoadFixedIds();
    OrderFormSet();
    AssignIds();
    AssignConditions();
    AssignStrings();
    LoadStatements();
    L.Strings = S.Strings;
    // The highest id counts reserved ids too: with strings up to 200 and a skip row ending at 210,
    // the result is 210. Reading the last string is valid because LoadFixedStrings insists on id
    // 1.
    L.LastStringId = std::max<uint16_t>(S.Strings.rbegin()->first, S.Reserved.empty() ? 0 : *S.Reserved.rbegin());
    L.Keys[1] = ToUcs2(L.MappingLanguageName, "FormSet.tsv");
    return L;
  }

private:
  // Held by reference, and each store-1 question keeps a pointer into its Fields, so the tables
  // must outlive the finished layout as well as the builder.
  const Tables &T;
  fs::path Dir;
  FormsLayout L;
  StringTable S;
  std::map<std::string, uint16_t> PromptOverride, HelpOverride;  // by record offset text
  // Keyed by set label and option value, not by the option's position in the set.
  std::map<std::pair<std::string, uint64_t>, uint16_t> OptionOverride;
  GroupTable Groups;
  // Form id to position in L.Forms. It also serves as the check that a form id exists.
  std::map<uint16_t, size_t> FormIndex;
  // One condition row applied to one field element. An empty Variant accepts any list but the hide
  // list; otherwise the claim takes only a question with that list.
  struct Claim {
    uint32_t Offset;
    std::string Variant;
    std::vector<ConditionPhrase> Phrases;
    std::string Where;
    std::string Prompt;
  };
  std::vector<Claim> Claims;
  // Keyed by the offset of an element's first byte, so a lookup with an offset in the middle of an
  // element finds nothing. ElementOf has the same keys and gives the element's number within its
  // field.
  std::map<uint32_t, const FieldRow *> RowOfElement;
  std::map<uint32_t, uint32_t> ElementOf;
  std::map<uint32_t, uint32_t> Extra;
  // Questions gathered per form in the order they were added. Their final indexes exist only once
  // OrderFormSet has copied them into L.Questions.
  std::map<uint16_t, std::vector<Question>> OnForm;
  // Settings of the placement row being read, passed to AddQuestion through the object.
  // PlaceQuestions clears this and RowHiddenForm at the start of each row so that one row's values
  // do not leak into the next.
  std::optional<std::pair<uint64_t, uint64_t>> RowDefaults;
  std::optional<uint16_t> RowHiddenForm;
  struct FixedId {
    uint16_t Id;
    uint8_t Store;
    uint32_t Offset;
    std::string Variant;
    std::string Where;
    bool Used = false;
  };
  std::vector<FixedId> Fixed;
  // Shared by fixed question ids, REF keys and automatically numbered questions, which keeps ids
  // unique across the whole form set.
  std::set<uint16_t> UsedIds;
  std::map<uint32_t, std::vector<size_t>> QuestionsAt;  // store-1 element -> questions in order

  // Returns 0 when there is no override, which cannot be mistaken for a string because
  // LoadFixedStrings rejects id 0. Keys are kept as table text and parsed for each comparison.
  static uint16_t Override(const std::map<std::string, uint16_t> &Map, uint32_t Offset)
  {
    for (const auto &[Key, Id] : Map) {
      if (ParseNumber(Key) == Offset) {
        return Id;
      }
    }
    return 0;
  }

  // Makes the question for element E of field F and queues it on its form. The same element may be
  // added several times, once per list and again for extras; they share an offset and are told
  // apart later by Set and Ordinal.
  void AddQuestion(uint16_t Form, const FieldRow &F, uint32_t E, const std::string &Set)
  {
    if (!FormIndex.count(Form)) {
      throw TableError(F.Where() + ": placed on unknown form " + std::to_string(Form));
    }
    Question Q;
    Q.Kind = F.Kind == FieldKind::OneOf ? QuestionKind::OneOf
             : F.Kind == FieldKind::Numeric ? QuestionKind::Numeric : QuestionKind::Checkbox;
    // The hide list wins over everything, then the row's hidden form for a field marked hidden,
    // and last the form the row placed it on.
    Q.Form = Set == HIDE_SET ? HIDE_FORM : F.Hidden && RowHiddenForm ? *RowHiddenForm : Form;
    Q.Store = 1;
    // Offset of the element, not of the field: a field at 0x10 with width 2 puts element 3 at
    // 0x16.
    Q.Offset = F.First + E * F.Width;
    Q.Width = uint8_t(F.Width);
    Q.Field = &F;
    Q.Set = Set;
    Q.Standard = F.Default;
    Q.Manufacturing = F.Manufacturing;
    if (RowDefaults) {
      Q.Standard = RowDefaults->first;
      Q.Manufacturing = RowDefaults->second;
    }
    Q.Minimum = F.Minimum, Q.Maximum = F.Maximum, Q.Step = F.Step;
    Q.Flags = FLAG_RESET_REQUIRED;
    OnForm[Q.Form].push_back(Q);
  }

  // Gives the first question whose list is not the hide list, or the first one of all when each
  // has the hide list. The list must not be empty.
  size_t ShowableFirst(const std::vector<size_t> &List) const
  {
    for (size_t I : List) {
      if (L.Questions[I].Set != HIDE_SET) {
        return I;
      }
    }
    return List.front();
  }

  void LoadFormSet()
  {

    for (const TsvRow &Row : ReadTsv(Dir / "FormSet.tsv")) {
      const std::string &What = Row.Cell("what"), &Value = Row.Cell("value");
      if (What == "PackageListGuid") L.PackageListGuid = Value;
      else if (What == "FormSetGuid") L.FormSetGuid = Value;
      else if (What == "ClassGuid") L.ClassGuid = Value;
      else if (What == "Class") L.Class = uint16_t(NumberOf(Value, Row.File));
      else if (What == "SubClass") L.SubClass = uint16_t(NumberOf(Value, Row.File));
      else if (What == "Language") L.Language = Value;
      else if (What == "MappingLanguage") L.MappingLanguage = Value;
      else if (What == "MappingLanguageName") L.MappingLanguageName = Value;
      else Row.Fail("unknown item '" + What + "'");
    }
    if (L.FormSetGuid != T.Setup.Guid) {
      throw TableError("FormSet.tsv: the form set and the setup variable must share their GUID");
    }
  }

  void LoadFixedStrings()
  {
    // Fixed strings.
    for (const TsvRow &Row : ReadTsv(Dir / "Strings.tsv")) {
      const std::string &Id = Row.Cell("id"), &Use = Row.Cell("use");
      if (Use == "skip") {
        std::vector<std::string> Range = SplitOn(Id, "..");
        if (Range.size() != 2) {
          Row.Fail("a skip row names a range a..b");
        }
        // Both ends are included, so 10..12 reserves 10, 11 and 12. Reserved ids have no text
        // here, yet they count towards LastStringId and a statement may refer to them.
        for (uint64_t V = NumberOf(Range[0], Row.File); V <= NumberOf(Range[1], Row.File); ++V) {
          S.Reserved.insert(uint16_t(V));
        }
        continue;
      }
      uint16_t Value = uint16_t(NumberOf(Id, Row.File + ":" + std::to_string(Row.Line)));
      if (S.Strings.count(Value) || Value == 0) {
        Row.Fail("string id given twice or zero");
      }
      S.Strings[Value] = ToUcs2(TextOf(Row.Cell("text")), Row.File);
      S.Reserved.insert(Value);
      // A use such as "prompt A B" ties one string to several record offsets, while "option LABEL
      // VALUE" ties it to a single option. The uses "language" and "text" only store the string.
      std::vector<std::string> Words = SplitOn(Use, " ");
      if (Use == "formset title") L.FormSetTitle = Value;
      else if (Use == "formset help") L.FormSetHelp = Value;
      else if (Use == "defaultstore 1") L.ManufacturingName = Value;
      else if (Use == "language" || Use == "text") {
      } else if (Words.size() >= 2 && (Words[0] == "prompt" || Words[0] == "help")) {
        for (size_t W = 1; W < Words.size(); ++W) {
          (Words[0] == "prompt" ? PromptOverride : HelpOverride)[Words[W]] = Value;
        }
      }
      else if (Words.size() == 3 && Words[0] == "option") OptionOverride[{Words[1], NumberOf(Words[2], Row.File)}] = Value;
      else Row.Fail("unknown use '" + Use + "'");
    }
    if (!S.Strings.count(1) || !L.FormSetTitle || !L.FormSetHelp || !L.ManufacturingName) {
      throw TableError("Strings.tsv: the language name (id 1), form-set title, help and store-1 name are required");
    }
  }

  void LoadForms()
  {
    // Forms and groups.
    for (const TsvRow &Row : ReadTsv(Dir / "Forms.tsv")) {
      std::string Where = Row.File + ":" + std::to_string(Row.Line);
      FormPage Page;
      Page.Info.Id = uint16_t(NumberOf(Row.Cell("form"), Where));
      Page.Info.Title = Row.Cell("title");
      if (!Row.Cell("parent").empty()) {
        Page.Info.Parent = uint16_t(NumberOf(Row.Cell("parent"), Where));
        // FormIndex holds only the rows above this one, as the form's own id is added further
        // down. A form therefore cannot be its own parent, and the links cannot form a loop.
        if (!FormIndex.count(*Page.Info.Parent)) {
          Row.Fail("a form follows the form that links to it");
        }
      }
      if (!Row.Cell("link").empty()) {
        Page.Info.Link = ParseConditions(Row.Cell("link"), Where);
      }
      if (!Row.Cell("key").empty()) {
        Page.Info.Key = uint16_t(NumberOf(Row.Cell("key"), Where));
      }
      Page.Info.Questions = uint32_t(NumberOf(Row.Cell("questions"), Where));
      if (const std::string &G = Row.Cell("group"); !G.empty()) {
        size_t Colon = G.find(':');
        Page.Info.Group = G.substr(0, Colon);
        Page.Info.GroupIndex = int(NumberOf(G.substr(Colon + 1), Where));
        auto &List = Groups.Forms[Page.Info.Group];
        // Requires index 0 first, then 1 and so on, so that a member's position in the list equals
        // its index. LoadStatements relies on this when it picks group members by number.
        if (size_t(Page.Info.GroupIndex) != List.size()) {
          Row.Fail("group members are listed in index order");
        }
        List.push_back(Page.Info.Id);
      }
      // The size before the push_back below is the position this page will get.
      if (!FormIndex.emplace(Page.Info.Id, L.Forms.size()).second) {
        Row.Fail("form id given twice");
      }
      Page.TitleString = S.Shared(TextOf(Page.Info.Title), Where);
      L.Forms.push_back(std::move(Page));
    }
    if (!FormIndex.count(HIDE_FORM)) {
      throw TableError("Forms.tsv: the hide form is missing");
    }
  }

  void LoadConditions()
  {
    // Condition rows, expanded: (element offset, variant, phrases) in table order.
    for (const FieldRow &F : T.Fields) {
      if (F.HasQuestion()) {
        for (uint32_t E = 0; E < F.Count; ++E) {
          RowOfElement[F.First + E * F.Width] = &F;
          ElementOf[F.First + E * F.Width] = E;
        }
      }
    }
    for (const TsvRow &Row : ReadTsv(Dir / "Conditions.tsv")) {
      std::string Where = Row.File + ":" + std::to_string(Row.Line);
      uint32_t From = 0, To = 0;
      if (const std::string &Index = Row.Cell("index"); !Index.empty()) {
        static const std::regex Pattern(R"(^i = (\d+)\.\.(\d+)$)");
        std::smatch M;
        if (!std::regex_match(Index, M, Pattern)) {
          Row.Fail("cannot read the index '" + Index + "'");
        }
        From = uint32_t(std::stoul(M[1])), To = uint32_t(std::stoul(M[2]));
      }
      // Both ends are included. A row without an index leaves From and To at 0 and so runs exactly
      // once, with i = 0.
      for (uint32_t I = From; I <= To; ++I) {
        std::vector<ConditionPhrase> Phrases = ParseConditions(ExpandFamily(Row.Cell("condition"), I), Where);
        for (const std::string &Item : SplitOn(ExpandFamily(Row.Cell("fields"), I), ",")) {
          std::vector<std::string> Range = SplitOn(Trim(Item), "-");
          uint32_t A = uint32_t(NumberOf(Range[0], Where)), B = Range.size() > 1 ? uint32_t(NumberOf(Range[1], Where)) : A;
          bool Any = false;
          // Steps byte by byte and keeps only offsets where an element starts. With 2-byte
          // elements, the range 16-19 yields claims for 16 and 18. An item that matches no element
          // at all is an error, so a mistyped offset does not pass silently.
          for (uint32_t O = A; O <= B; ++O) {
            if (RowOfElement.count(O)) {
              Claims.push_back({O, Row.Cell("variant"), Phrases, Where, Row.Cell("prompt")});
              Any = true;
            }
          }
          if (!Any) {
            Row.Fail("no question field at " + Item);
          }
        }
      }
    }
  }

  // Example: a one-of with the hide list and two others has 2 lists. If one row names a variant
  // and two rows name none, 1 list is free for 2 claims, so 1 extra question is needed.
  void CountExtraQuestions()
  {
    // How many questions each element needs: one per list, and one more for
    // every variant-less claim beyond the lists that are free for it.
    {
      std::map<uint32_t, std::pair<std::set<std::string>, uint32_t>> Count;  // claimed sets, free claims
      for (const Claim &C : Claims) {
        auto &Entry = Count[C.Offset];
        if (C.Variant.empty()) {
          Entry.second++;
        } else {
          Entry.first.insert(C.Variant);
        }
      }
      for (const auto &[Offset, Entry] : Count) {
        const FieldRow &F = *RowOfElement[Offset];
        // Numeric and checkbox fields get a single question. For a one-of the hide list is left
        // out, because its question can never take a claim.
        uint32_t Lists = 1;
        if (F.Kind == FieldKind::OneOf) {
          Lists = uint32_t(std::count_if(F.Sets.begin(), F.Sets.end(), [](const std::string &L) { return L != HIDE_SET; }));
        }
        // The comparison keeps the unsigned subtraction from wrapping when the rows name more
        // variants than the field has lists.
        uint32_t Free = Lists > Entry.first.size() ? Lists - uint32_t(Entry.first.size()) : 0;
        if (Entry.second > Free) {
          Extra[Offset] = Entry.second - Free;
        }
      }
    }
  }

  // Turns placement rows into questions, using the counts in Extra. Rows are read in order and the
  // first one covering a field places all its elements; a field with a question that no row covers
  // stops the build.
  void PlaceQuestions()
  {
    // Placement: one question per element and list (plus extras), in the
    // order of the placement rows.
    std::set<const FieldRow *> Placed;
    for (const TsvRow &Row : ReadTsv(Dir / "FormQuestions.tsv")) {
      std::string Where = Row.File + ":" + std::to_string(Row.Line);
      uint32_t First = uint32_t(NumberOf(Row.Cell("first"), Where)), Last = uint32_t(NumberOf(Row.Cell("last"), Where));
      const std::string &FormCell = Row.Cell("form");
      RowDefaults.reset();
      RowHiddenForm.reset();
      if (const std::string &H = Row.Cell("hiddenform"); !H.empty()) {
        RowHiddenForm = uint16_t(NumberOf(H, Where));
      }
      if (const std::string &D = Row.Cell("defaults"); !D.empty()) {
        std::vector<std::string> Pair = SplitOn(D, "/");
        if (Pair.size() != 2) {
          Row.Fail("defaults are standard/manufacturing");
        }
        RowDefaults = std::make_pair(NumberOf(Pair[0], Where), NumberOf(Pair[1], Where));
      }
      // A "+" row adds one more question for the element that starts at the first byte, using the
      // field's first list. It does not mark the field as placed, so an ordinary row must still
      // cover it.
      if (Row.Cell("variant") == "+") {
        auto It = RowOfElement.find(First);
        if (It == RowOfElement.end()) {
          Row.Fail("no question field at the first byte");
        }
        const FieldRow &F = *It->second;
        AddQuestion(PlaceElement(FormCell, Groups, F, ElementOf[First], Where), F, ElementOf[First],
                    F.Sets.empty() ? "" : F.Sets.front());
        continue;
      }
      if (!Row.Cell("variant").empty()) {
        Row.Fail("variant is empty or +");
      }
      for (const FieldRow &F : T.Fields) {
        // The insert has to stay last: short-circuiting means a field is marked as placed only
        // when this row really covers it. A field belongs to the row's range by its first byte
        // alone, even if later elements lie beyond the end.
        if (!F.HasQuestion() || F.First < First || F.First > Last || !Placed.insert(&F).second) {
          continue;
        }
        for (uint32_t E = 0; E < F.Count; ++E) {
          uint16_t Form = PlaceElement(FormCell, Groups, F, E, Where);
          // Fields without lists get one empty label, so the loop below still adds their single
          // question.
          std::vector<std::string> Sets = F.Kind == FieldKind::OneOf ? F.Sets : std::vector<std::string>{""};
          for (const std::string &Set : Sets) {
            AddQuestion(Form, F, E, Set);
          }
          // Extra questions reuse the first list that can be shown. An extra with the hide list
          // would land on the hide form, and AssignConditions would refuse to give it a claim.
          std::string ExtraSet;
          for (const std::string &Set : Sets) {
            if (Set != HIDE_SET) {
              ExtraSet = Set;
              break;
            }
          }
          for (uint32_t K = 0; K < Extra[F.First + E * F.Width]; ++K) {
            AddQuestion(Form, F, E, ExtraSet);
          }
        }
      }
    }
    for (const FieldRow &F : T.Fields) {
      if (F.HasQuestion() && !Placed.count(&F)) {
        throw TableError(F.Where() + ": no placement row covers this field");
      }
    }
  }

  // Runs after PlaceQuestions, so feature-byte questions follow the field questions on the same
  // form. Store-1 rows are only recorded here, since their questions have no index until
  // OrderFormSet; AssignIds applies them.
  void LoadFixedIds()
  {
    // Store-2 questions and fixed ids.
    for (const TsvRow &Row : ReadTsv(Dir / "QuestionIds.tsv")) {
      std::string Where = Row.File + ":" + std::to_string(Row.Line);
      FixedId F{uint16_t(NumberOf(Row.Cell("question"), Where)), uint8_t(NumberOf(Row.Cell("store"), Where)),
                uint32_t(NumberOf(Row.Cell("offset"), Where)), Row.Cell("variant"), Where};
      if (F.Id == 0 || !UsedIds.insert(F.Id).second) {
        Row.Fail("question id zero or given twice");
      }
      // No field row describes a feature byte, so its question is built completely here, with its
      // id, as a one-byte number from 0 to 0xFF.
      if (F.Store == 2) {
        if (F.Offset >= T.Feature.Size) {
          Row.Fail("feature byte outside the record");
        }
        Question Q;
        Q.Kind = QuestionKind::Numeric;
        Q.Form = uint16_t(NumberOf(Row.Cell("form"), Where));
        Q.Store = 2;
        Q.Offset = F.Offset;
        Q.Width = 1;
        Q.Maximum = 0xFF;
        Q.Disabled = true;  // written by start-up only; read by the display conditions
        Q.Id = F.Id;
        F.Used = true;
        if (!FormIndex.count(Q.Form)) {
          Row.Fail("unknown form");
        }
        OnForm[Q.Form].push_back(Q);
      } else if (F.Store != 1) {
        Row.Fail("store is 1 or 2");
      }
      Fixed.push_back(F);
    }
    // REF keys are claimed before any automatic numbering, so AssignIds cannot hand one to another
    // question. A form without a parent matches no page, and its key is not claimed.
    for (const FormPage &Page : L.Forms) {
      for (const FormPage &Child : L.Forms) {
        if (Child.Info.Parent == Page.Info.Id && Child.Info.Key && !UsedIds.insert(*Child.Info.Key).second) {
          throw TableError("Forms.tsv: REF key of form " + std::to_string(Child.Info.Id) + " given twice");
        }
      }
    }
  }

  // From here on, Page.Questions, QuestionsAt and the lookup maps hold indexes into L.Questions,
  // so later steps may change questions in place but must not insert, remove or reorder them.
  void OrderFormSet()
  {
    // Form-set order: forms in table order, on each its storing questions in
    // placement order, then its REFs in child order.
    for (FormPage &Page : L.Forms) {
      for (Question &Q : OnForm[Page.Info.Id]) {
        Page.Questions.push_back(L.Questions.size());
        L.Questions.push_back(Q);
      }
      for (const FormPage &Child : L.Forms) {
        if (Child.Info.Parent != Page.Info.Id) {
          continue;
        }
        Question R;
        R.Kind = QuestionKind::Ref;
        R.Form = Page.Info.Id;
        R.TargetForm = Child.Info.Id;
        R.Prompt = R.Help = Child.TitleString;
        // The child's link conditions belong to the REF on the parent's page, so they hide or gray
        // out the way into the form.
        R.Conditions = Child.Info.Link;
        // Only a REF with a fixed key gets the callback flag. Others keep id 0 until AssignIds
        // numbers them.
        if (Child.Info.Key) {
          R.Id = *Child.Info.Key;
          R.Flags = FLAG_CALLBACK;
        }
        Page.Questions.push_back(L.Questions.size());
        L.Questions.push_back(R);
      }
    }

    // Ordinals and element index.
    for (size_t I = 0; I < L.Questions.size(); ++I) {
      Question &Q = L.Questions[I];
      // Ordinals start at 1 and count questions on the same element across all forms. REFs have
      // store 0 and enter neither map. If two questions store the same feature byte, the later one
      // is kept.
      if (Q.Store == 1) {
        auto &List = QuestionsAt[Q.Offset];
        List.push_back(I);
        Q.Ordinal = int(List.size());
      } else if (Q.Store == 2) {
        L.FeatureQuestionAt[Q.Offset] = I;
      }
    }
  }

  void AssignIds()
  {
    // Fixed ids of store-1 questions.
    for (FixedId &F : Fixed) {
      if (F.Store != 1) {
        continue;
      }
      auto It = QuestionsAt.find(F.Offset);
      if (It == QuestionsAt.end()) {
        throw TableError(F.Where + ": no question stores this offset");
      }
      // Without a variant the fixed id goes to the first question outside the hide list; a variant
      // selects the first question with that list instead.
      size_t Pick = ShowableFirst(It->second);
      if (!F.Variant.empty()) {
        auto V = std::find_if(It->second.begin(), It->second.end(), [&](size_t I) { return L.Questions[I].Set == F.Variant; });
        if (V == It->second.end()) {
          throw TableError(F.Where + ": no question with list " + F.Variant);
        }
        Pick = *V;
      }
      if (L.Questions[Pick].Id) {
        throw TableError(F.Where + ": the question has an id already");
      }
      L.Questions[Pick].Id = F.Id;
    }
    // Conditions test the question with a fixed id where there is one.
    for (const auto &[Offset, List] : QuestionsAt) {
      // This must come before the automatic numbering below. Until then a nonzero id means a fixed
      // one; afterwards every question has an id and the preference would be lost.
      size_t Pick = ShowableFirst(List);
      for (size_t I : List) {
        if (L.Questions[I].Id) {
          Pick = I;
          break;
        }
      }
      L.FirstQuestionAt[Offset] = Pick;
    }
    // Gives each remaining question the lowest free id in form-set order. With 1, 2 and 4 taken,
    // the next two questions get 3 and 5. Adding or moving a question can therefore shift the ids
    // of those after it, except the fixed ones.
    uint16_t NextId = 1;
    for (Question &Q : L.Questions) {
      if (Q.Id == 0) {
        while (UsedIds.count(NextId)) {
          ++NextId;
        }
        Q.Id = NextId;
        UsedIds.insert(NextId);
      }
    }
    static const std::set<uint16_t> CallbackIds = {0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x10B6, 0x10B7, 0x2800};
    // Runs after numbering because it goes by the final id. REFs are left out, as their flag was
    // already decided by their key.
    for (Question &Q : L.Questions) {
      if (Q.Store == 1 && CallbackIds.count(Q.Id)) {
        Q.Flags |= FLAG_CALLBACK;
      }
    }
  }

  void AssignConditions()
  {
    // Display conditions: each claim takes its question; then the hidden rows.
    std::set<size_t> Claimed;
    // Claims are served in table order and each takes the first free question that fits. A row
    // without a variant can thus use up a list that a later row names: with lists A and B and no
    // extras, a plain row takes A, and a following row for A fails.
    for (const Claim &C : Claims) {
      const std::vector<size_t> &List = QuestionsAt[C.Offset];
      std::optional<size_t> Pick;
      for (size_t I : List) {
        const Question &Q = L.Questions[I];
        if (Q.Set == HIDE_SET || Claimed.count(I)) {
          continue;
        }
        if (C.Variant.empty() || Q.Set == C.Variant) {
          Pick = I;
          break;
        }
      }
      if (!Pick) {
        throw TableError(C.Where + ": no free question left for this row");
      }
      Claimed.insert(*Pick);
      L.Questions[*Pick].Conditions = C.Phrases;
      L.Questions[*Pick].PromptText = TextOf(C.Prompt);
    }
    // The defaults make this a Hide phrase without terms, which counts as constant true.
    ConditionPhrase AlwaysHidden;
    for (const auto &[Offset, List] : QuestionsAt) {
      bool AnyClaimed = std::any_of(List.begin(), List.end(), [&](size_t I) { return Claimed.count(I) != 0; });
      size_t Showable = ShowableFirst(List);
      for (size_t I : List) {
        Question &Q = L.Questions[I];
        if (Q.Form == HIDE_FORM) {
          continue;  // the page itself is never offered
        }
        // If any question of the element was claimed, the unclaimed ones are hidden; if none was,
        // only the first showable one stays visible. A field marked hidden hides them all, claimed
        // or not.
        bool Hidden = Q.Field->Hidden || (AnyClaimed ? !Claimed.count(I) : I != Showable);
        // A question that already has an unconditional hide does not get a second one.
        bool HasConstant = std::any_of(Q.Conditions.begin(), Q.Conditions.end(), [](const ConditionPhrase &P) { return P.Hide && P.Constant(); });
        if (Hidden && !HasConstant) {
          // Placed at the front because conditions are listed outermost first; the claim's own
          // phrases stay inside it.
          Q.Conditions.insert(Q.Conditions.begin(), AlwaysHidden);
        }
      }
    }
    // Every tested field must have a question.
    for (const Question &Q : L.Questions) {
      for (const ConditionPhrase &P : Q.Conditions) {
        for (const ConditionTerm &Term : P.Terms) {
          // The result is dropped on purpose; the call throws if nothing stores the tested offset.
          L.Tested(Term.Feature, Term.Offset);
        }
      }
    }
  }

  void AssignStrings()
  {
    // Strings: prompts, helps and option texts.
    std::map<std::pair<std::string, std::string>, uint16_t> KeyedPrompts;
    std::map<const FieldRow *, std::vector<std::string>> KeysOf;
    for (Question &Q : L.Questions) {
      if (Q.Store == 2) {
        Q.Prompt = Q.Help = S.Shared(T.FeatureBytes[Q.Offset], "FeatureSupport.tsv");
        continue;
      }
      if (Q.Store != 1) {
        continue;
      }
      const FieldRow &F = *Q.Field;
      // Computes the keys once per field and reuses them for its other elements and lists.
      auto [It, New] = KeysOf.try_emplace(&F);
      if (New) {
        It->second = ElementKeys(F);
      }
      // Turns the offset back into an element number: a field at 0x20 with width 2 and a question
      // at 0x26 gives element 3.
      const std::string &Key = It->second[(Q.Offset - F.First) / F.Width];
      std::string Text = TextOf(Q.PromptText.empty() ? F.Prompt : Q.PromptText);
      if (Q.Set == HIDE_SET) {
        Text = "Tavek Ref.code setup hide";  // the hide questions share one prompt
        Q.Prompt = S.Shared(Text, F.Where());
      } else if (uint16_t Fixed = Override(PromptOverride, Q.Offset)) {
        Q.Prompt = Fixed;
      } else if (!Q.PromptText.empty()) {
        // The owner of the text may come later in form-set order and have no prompt id yet, so
        // this waits for the second pass. Prompt stays 0, which is how that pass recognises it.
        continue;  // takes the prompt of the field that owns the text, below
      } else if (Key.empty()) {
        Q.Prompt = S.Shared(Text, F.Where());
      } else {
        auto [P, Added] = KeyedPrompts.try_emplace({Text, Key}, 0);
        if (Added) {
          P->second = S.Add(Text, F.Where());
        }
        Q.Prompt = P->second;
      }
      if (!Key.empty() && Q.Set != HIDE_SET) {
        L.Keys[Q.Prompt] = ToUcs2(Key, F.Where());
      }
      uint16_t Help = Override(HelpOverride, Q.Offset);
      Q.Help = Help ? Help : Q.Prompt;
    }
    // A question shown under another field's label uses that label's prompt
    // string (and so its mapping key).
    for (Question &Q : L.Questions) {
      if (Q.Store != 1 || Q.Prompt) {
        continue;
      }
      // Takes the first question that shows its own field's prompt and whose text is the same. If
      // there is none, the text becomes a string of its own without a mapping key.
      for (const Question &Owner : L.Questions) {
        if (Owner.Store == 1 && Owner.PromptText.empty() && Owner.Set != HIDE_SET &&
            TextOf(Owner.Field->Prompt) == Q.PromptText && Owner.Prompt) {
          Q.Prompt = Owner.Prompt;
          break;
        }
      }
      if (!Q.Prompt) {
        Q.Prompt = S.Shared(Q.PromptText, Q.Field->Where());
      }
      Q.Help = Q.Prompt;
    }
    for (const OptionSet &Set : T.OptionSets) {
      for (size_t Index = 0; Index < Set.Options.size(); ++Index) {
        const OptionSet::Option &O = Set.Options[Index];
        // Overrides are found by option value, but the result is stored by position in the set.
        auto Fixed = OptionOverride.find({Set.Label, O.Value});
        L.OptionStrings[{Set.Label, Index}] =
            Fixed != OptionOverride.end() ? Fixed->second : S.Add(TextOf(O.Text), "OptionSets.tsv");
      }
    }
  }

  // Each row is applied to its target forms in turn, so a page's statements keep the table order.
  // New texts may still be added to the string table here, which is why the strings are copied to
  // the layout afterwards.
  void LoadStatements()
  {
    // Statements.
    for (const TsvRow &Row : ReadTsv(Dir / "Statements.tsv")) {
      std::string Where = Row.File + ":" + std::to_string(Row.Line);
      const std::string &FormCell = Row.Cell("form");
      std::vector<std::pair<uint16_t, int>> Targets;  // form, index
      if (FormCell == "*" || FormCell == "*questions" || FormCell == "*links") {
        for (const FormPage &Page : L.Forms) {
          bool Links = std::any_of(L.Forms.begin(), L.Forms.end(),
                                   [&](const FormPage &C) { return C.Info.Parent == Page.Info.Id; });
          // "*questions" goes by the question count stated in the forms table, not by the
          // questions actually placed. "*links" selects forms that are the parent of at least one
          // other.
          if (FormCell == "*" || (FormCell == "*questions" && Page.Info.Questions > 0) || (FormCell == "*links" && Links)) {
            Targets.push_back({Page.Info.Id, 0});
          }
        }
      } else if (ParseNumber(FormCell)) {
        Targets.push_back({uint16_t(*ParseNumber(FormCell)), 0});
      } else {
        std::string Group = FormCell.substr(0, FormCell.find(':'));
        auto It = Groups.Forms.find(Group);
        if (It == Groups.Forms.end()) {
          Row.Fail("unknown form group '" + Group + "'");
        }
        // A bare group name covers all its members, "NAME:1..3" covers members 1 to 3, and
        // "NAME:2" just one, since the first and last parts of the range are then the same.
        int From = 0, To = int(It->second.size()) - 1;
        if (size_t Colon = FormCell.find(':'); Colon != std::string::npos) {
          std::vector<std::string> Range = SplitOn(FormCell.substr(Colon + 1), "..");
          From = int(NumberOf(Range[0], Where));
          To = int(NumberOf(Range.back(), Where));
        }
        for (int I = From; I <= To; ++I) {
          Targets.push_back({It->second.at(size_t(I)), I});
        }
      }
      int Repeat = Row.Cell("repeat").empty() ? 1 : int(NumberOf(Row.Cell("repeat"), Where));
      for (auto [Form, GroupIndex] : Targets) {
        if (!FormIndex.count(Form)) {
          Row.Fail("unknown form");
        }
        FormPage &Page = L.Forms[FormIndex[Form]];
        for (int R = 0; R < Repeat; ++R) {
          // With a repeat count above 1 the number added to string ids is the repetition,
          // otherwise the form's index in its group. For forms named by number or by "*" it is 0.
          int I = Repeat > 1 ? R : GroupIndex;
          auto StringOf = [&](const std::string &Cell) -> uint16_t {
            if (Cell.empty()) {
              return 0;
            }
            if (Cell == "(title)") {
              return Page.TitleString;
            }
            if (Cell.front() == '"') {
              return S.Shared(TextOf(Cell), Where);
            }
            // Only the presence of "+" matters; what follows it is not read. A cell "300+i" gives
            // string 302 for group member 2, or for the third repetition.
            std::vector<std::string> Sum = SplitOn(Cell, "+");
            uint64_t Id = NumberOf(Sum[0], Where) + (Sum.size() > 1 ? uint64_t(I) : 0);
            // Ids from skip rows are accepted as well, although they have no text in the table.
            if (!S.Strings.count(uint16_t(Id)) && !S.Reserved.count(uint16_t(Id))) {
              Row.Fail("string " + std::to_string(Id) + " is not in Strings.tsv");
            }
            return uint16_t(Id);
          };
          Statement St;
          St.Subtitle = Row.Cell("kind") == "subtitle";
          if (!St.Subtitle && Row.Cell("kind") != "text") {
            Row.Fail("kind is subtitle or text");
          }
          St.Prompt = StringOf(Row.Cell("prompt"));
          St.Help = StringOf(Row.Cell("help"));
          St.Value = StringOf(Row.Cell("value"));
          St.BeforeLinks = Row.Cell("place") == "links";
          if (!St.BeforeLinks && !Row.Cell("place").empty()) {
            Row.Fail("place is empty or links");
          }
          Page.Statements.push_back(St);
        }
      }
    }

    L.Strings = S.Strings;
    L.LastStringId = std::max<uint16_t>(S.Strings.rbegin()->first, S.Reserved.empty() ? 0 : *S.Reserved.rbegin());
    L.Keys[1] = ToUcs2(L.MappingLanguageName, "FormSet.tsv");
  }
};

}  // namespace

// The builder is used once and discarded. The returned questions still point into T's field rows,
// so the caller must keep T alive and unchanged while using the layout.
FormsLayout LoadFormsLayout(const Tables &T, const fs::path &Dir)
{
  return LayoutBuilder(T, Dir).Build();
}

}  // namespace SetupTables
