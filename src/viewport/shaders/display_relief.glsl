// Texture and elevation display transform, applied after linear radiance accumulation. It scales all
// channels together (by the brightest one), so coloured slopes keep their chromaticity instead of
// clipping towards white channel by channel.
uniform float display_mix;
vec3 relief_display(vec3 radiance){
  vec3 linear=max(radiance,vec3(0.0))*expo;
  float peak=max(max(linear.r,linear.g),linear.b);
  vec3 mapped=linear/(1.0+peak);
  vec3 legacy=clamp(pow(linear,vec3(gamma)),0.0,1.0);
  return mix(legacy,pow(mapped,vec3(gamma)),display_mix);
}
void main(){
