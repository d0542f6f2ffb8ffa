export interface BrandMarkProps {
  size?: number;
  className?: string;
}

/** The product mark; the picture follows the theme through `--logo`. */
export function BrandMark({ size = 16, className }: BrandMarkProps) {
  return (
    <span
      role="img"
      aria-label="Quorvane"
      className={['inline-block shrink-0', className].filter(Boolean).join(' ')}
      style={{
        width: size,
        height: size,
        backgroundImage: 'var(--logo)',
        backgroundPosition: 'center',
        backgroundRepeat: 'no-repeat',
        backgroundSize: 'contain',
      }}
    />
  );
}
