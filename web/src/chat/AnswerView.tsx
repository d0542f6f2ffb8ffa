import { memo } from 'react';
import { AnswerMarkdown } from './markdown';
import { splitAnswerSections, type SectionKind } from './sections';

const TITLE_STYLE: Record<SectionKind, string> = {
  thoughts: 'live',
  code: 'live',
  complexity: 'meta',
  default: 'default',
};

export function AnswerSectionTitle({ kind, title }: { kind: SectionKind; title: string }) {
  return <h2 className={`answer-md__section-title answer-md__section-title--${TITLE_STYLE[kind]}`}>{title}</h2>;
}

// Memoised: while an answer streams only its last section changes, and the others stay as they are.
const AnswerSection = memo(function AnswerSection({
  kind,
  displayTitle,
  body,
}: {
  kind: SectionKind;
  displayTitle: string | null;
  body: string;
}) {
  return (
    <section className={`answer-md__section answer-md__section--${kind}`} data-section={kind}>
      {displayTitle !== null && <AnswerSectionTitle kind={kind} title={displayTitle} />}
      {body && <AnswerMarkdown body={body} kind={kind} />}
    </section>
  );
});

export const AnswerView = memo(function AnswerView({ content }: { content: string }) {
  const sections = splitAnswerSections(content);
  if (!sections.some((section) => section.title !== null)) {
    return (
      <div className="answer-md">
        <AnswerMarkdown body={content} kind="default" />
      </div>
    );
  }
  return (
    <div className="answer-md answer-md--sections">
      {sections.map((section, i) => (
        <AnswerSection key={i} kind={section.kind} displayTitle={section.displayTitle} body={section.body} />
      ))}
    </div>
  );
});
