// The page's icon set: outline icons on a 24-unit square, stroke in the
// current text colour. Each takes a size (default 20); other properties pass
// through. Icons are decorative: the control around them carries the label.
import type { ComponentType, SVGProps } from 'react';
import {
  ArchiveBoxIcon as HArchive,
  ArrowUpTrayIcon as HArrowUpTray,
  BookmarkIcon as HBookmark,
  CalendarIcon as HCalendar,
  ChatBubbleLeftIcon as HBubble,
  CheckCircleIcon as HCheckCircle,
  DocumentTextIcon as HDocument,
  HeartIcon as HHeart,
  LightBulbIcon as HLightBulb,
  PhotoIcon as HPhoto,
  ServerStackIcon as HServerStack,
  SpeakerWaveIcon as HSpeaker,
  VideoCameraIcon as HVideoCamera,
  ClockIcon as HClock,
  FaceSmileIcon as HFaceSmile,
  ArrowDownTrayIcon as HArrowDownTray,
  ArrowPathIcon as HArrowPath,
  ChatBubbleOvalLeftEllipsisIcon as HChat,
  CheckIcon as HCheck,
  ChevronDownIcon as HChevronDown,
  ChevronLeftIcon as HChevronLeft,
  ChevronRightIcon as HChevronRight,
  ChevronUpIcon as HChevronUp,
  ClipboardDocumentIcon as HClipboard,
  Cog6ToothIcon as HCog,
  ComputerDesktopIcon as HMonitor,
  EllipsisHorizontalIcon as HEllipsis,
  ExclamationTriangleIcon as HWarning,
  EyeIcon as HEye,
  EyeSlashIcon as HEyeSlash,
  GlobeAltIcon as HGlobe,
  InformationCircleIcon as HInfo,
  LockClosedIcon as HLock,
  LockOpenIcon as HLockOpen,
  MagnifyingGlassIcon as HSearch,
  MoonIcon as HMoon,
  NewspaperIcon as HNewspaper,
  PaintBrushIcon as HPaintBrush,
  PaperAirplaneIcon as HSend,
  PaperClipIcon as HPaperClip,
  PencilSquareIcon as HEdit,
  PhoneIcon as HPhone,
  PlusIcon as HPlus,
  QuestionMarkCircleIcon as HQuestion,
  ShareIcon as HShare,
  ShieldCheckIcon as HShieldCheck,
  Squares2X2Icon as HGrid,
  SunIcon as HSun,
  TrashIcon as HTrash,
  UserGroupIcon as HUserGroup,
  UserIcon as HUser,
  UserPlusIcon as HUserPlus,
  UsersIcon as HUsers,
  XMarkIcon as HClose,
} from '@heroicons/react/24/outline';
import { HeartIcon as HHeartSolid } from '@heroicons/react/24/solid';

export interface IconProps extends SVGProps<SVGSVGElement> {
  size?: number;
}

type Source = ComponentType<SVGProps<SVGSVGElement>>;

function icon(Source: Source, strokeWidth = 1.5) {
  return function Icon({ size = 20, ...rest }: IconProps) {
    return <Source width={size} height={size} strokeWidth={strokeWidth} aria-hidden="true" focusable="false" {...rest} />;
  };
}

export const ChatIcon = icon(HChat);
export const NewspaperIcon = icon(HNewspaper);
export const GridIcon = icon(HGrid);
export const UserGroupIcon = icon(HUserGroup);
export const GlobeIcon = icon(HGlobe);
export const CogIcon = icon(HCog);
export const LockIcon = icon(HLock);
export const LockOpenIcon = icon(HLockOpen);
export const PhoneIcon = icon(HPhone);
export const SendIcon = icon(HSend);
export const PlusIcon = icon(HPlus);
export const SearchIcon = icon(HSearch);
export const UserIcon = icon(HUser);
export const UsersIcon = icon(HUsers);
export const CheckIcon = icon(HCheck);
export const CloseIcon = icon(HClose);
export const ChevronRightIcon = icon(HChevronRight);
export const ChevronLeftIcon = icon(HChevronLeft);
export const ChevronDownIcon = icon(HChevronDown);
export const ChevronUpIcon = icon(HChevronUp);
export const EllipsisIcon = icon(HEllipsis);
export const ShieldCheckIcon = icon(HShieldCheck);
export const TrashIcon = icon(HTrash);
export const PaperClipIcon = icon(HPaperClip);
export const UserPlusIcon = icon(HUserPlus);
export const EditIcon = icon(HEdit);
export const SunIcon = icon(HSun);
export const MoonIcon = icon(HMoon);
export const MonitorIcon = icon(HMonitor);
export const CheckBoldIcon = icon(HCheck, 3);
export const PaintBrushIcon = icon(HPaintBrush);
export const DownloadIcon = icon(HArrowDownTray);
export const RefreshIcon = icon(HArrowPath);
export const CopyIcon = icon(HClipboard);
export const ShareIcon = icon(HShare);
export const EyeIcon = icon(HEye);
export const EyeSlashIcon = icon(HEyeSlash);
export const QuestionIcon = icon(HQuestion);
export const InfoIcon = icon(HInfo);
export const WarningIcon = icon(HWarning);

// The application's emblem: an anchor, filled in the current colour.
export function AnchorIcon({ size = 20, ...rest }: IconProps) {
  return (
    <svg viewBox="0 0 24 24" width={size} height={size} fill="currentColor" aria-hidden="true" focusable="false" {...rest}>
      <path d="M12 2a3 3 0 0 0-1 5.83V10H8a1 1 0 0 0 0 2h3v7.93A7.01 7.01 0 0 1 5.07 14H7a1 1 0 0 0 .7-1.7l-3-3a1 1 0 0 0-1.4 0l-3 3A1 1 0 0 0 1 14h2.05A9 9 0 0 0 12 22a9 9 0 0 0 8.95-8H23a1 1 0 0 0 .7-1.7l-3-3a1 1 0 0 0-1.4 0l-3 3A1 1 0 0 0 17 14h1.93A7.01 7.01 0 0 1 13 19.93V12h3a1 1 0 0 0 0-2h-3V7.83A3 3 0 0 0 12 2Zm0 2a1 1 0 1 1 0 2 1 1 0 0 1 0-2Z" />
    </svg>
  );
}
export const ArchiveIcon = icon(HArchive);
export const ClockIcon = icon(HClock);
export const FaceSmileIcon = icon(HFaceSmile);
export const UploadIcon = icon(HArrowUpTray);
export const BookmarkIcon = icon(HBookmark);
export const CalendarIcon = icon(HCalendar);
export const BubbleIcon = icon(HBubble);
export const CheckCircleIcon = icon(HCheckCircle);
export const DocumentIcon = icon(HDocument);
export const HeartIcon = icon(HHeart);
export const HeartFilledIcon = icon(HHeartSolid);
export const LightBulbIcon = icon(HLightBulb);
export const PhotoIcon = icon(HPhoto);
export const ServerStackIcon = icon(HServerStack);
export const SpeakerIcon = icon(HSpeaker);
export const VideoCameraIcon = icon(HVideoCamera);
