import { memo } from 'react';
import { CopyButton } from './markdown';
import { questionSection, questionSectionTexts } from './sections';

// Memoised by its own text: while a question streams only its last section changes.
const QuestionSection = memo(function QuestionSection({ text }: { text: string }) {
  const section = questionSection(text);
  if (section === null) return null;
  return (
    <div className="question-view__section">
      {section.title && <h3 className="question-view__title">{section.title}</h3>}
      <div className="question-view__blocks">
        {section.blocks.map((block, j) =>
          block.type === 'text' ? (
            <p key={j} className="question-view__text">{block.content}</p>
          ) : (
            <div key={j} className="question-view__code">
              <CopyButton text={block.content} always={false} />
              <pre>{block.content}</pre>
            </div>
          ),
        )}
      </div>
    </div>
  );
});

export const QuestionView = memo(function QuestionView({ raw }: { raw: string }) {
  return (
    <div className="question-view">
      {questionSectionTexts(raw).map((text, i) => (
        <QuestionSection key={i} text={text} />
      ))}
    </div>
  );
});
