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

export function AnswerView({ content }: { content: string }) {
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
        <section key={i} className={`answer-md__section answer-md__section--${section.kind}`} data-section={section.kind}>
          {section.displayTitle !== null && <AnswerSectionTitle kind={section.kind} title={section.displayTitle} />}
          {section.body && <AnswerMarkdown body={section.body} kind={section.kind} />}
        </section>
      ))}
    </div>
  );
}
